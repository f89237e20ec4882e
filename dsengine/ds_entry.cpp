// The library's one export. Everything else in libdsengine.so is hidden.
#include "dsengine/ds_abi.h"
#include "dsengine/ds_engine.h"

extern "C" __attribute__((visibility("default"))) DSStatus DllGetClassObject(const DSGuid* clsid,
                                                                             const DSGuid* iid,
                                                                             void** out) {
  return qv::dsengine::DsGetClassObject(clsid, iid, out);
}
