#pragma once
// The client-dataset benchmark run: reads customer.cds, loads it into a client dataset, finds
// "Larkmoor" by Locate, defines and selects an index on Company and finds it again by FindKey,
// writing one log line per step. The window's button and `qvtool bench clientdataset` run this
// same code.
//
//   TClientDataSet cds(&form);  cds.SetName("ClientDataSet1");
//   RunClientDataSetBench(cds, data_path, sink);   // the window keeps its dataset
//   RunClientDataSetBench(data_path, sink);        // qvtool: a dataset of its own
//
// Nothing is caught: a missing file, an engine that cannot be loaded or a damaged packet raise
// out of the run after the lines written so far.

#include <string>
#include <string_view>

#include "clientdataset/client_dataset.h"
#include "platform/rtl/bench_log.h"

namespace qv {

// What the run searches: `value` in the field `field` (the index is built on it too), showing
// the field `show` of the record found. The default is the window's search.
struct ClientDataSetBenchSearch {
  std::string_view field = "Company";
  std::string_view value = "Larkmoor";
  std::string_view show = "Contact";
};

// `data_path` ends with the folder delimiter; "customer.cds" is joined to it as is. A field of
// `search` that the packet does not have raises FieldByName's error after the "Dataset load"
// line; a value that is not found logs no found line.
void RunClientDataSetBench(TCustomClientDataSet& dataset, const std::string& data_path,
                           TBenchSink& sink, const ClientDataSetBenchSearch& search = {});
void RunClientDataSetBench(const std::string& data_path, TBenchSink& sink,
                           const ClientDataSetBenchSearch& search = {});

}  // namespace qv
