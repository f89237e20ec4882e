// The process entry: unit start-up, the application object, the main form, the message loop.

#include <QApplication>

#include "app/startup.h"
#include "app/uMain.h"
#include "platform/rtl/large_alloc.h"

int main(int argc, char** argv) {
  qv::TuneHeapForLargeArrays();
  qv::StartUp();
  int rc = 0;
  {
    QApplication app(argc, argv);
    qv::TfrmMain form;
    form.show();
    rc = QApplication::exec();
  }
  qv::ShutDown();
  return rc;
}
