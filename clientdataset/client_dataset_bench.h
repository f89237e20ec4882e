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

#include "clientdataset/client_dataset.h"
#include "platform/rtl/bench_log.h"

namespace qv {

// `data_path` ends with the folder delimiter; "customer.cds" is joined to it as is.
void RunClientDataSetBench(TCustomClientDataSet& dataset, const std::string& data_path,
                           TBenchSink& sink);
void RunClientDataSetBench(const std::string& data_path, TBenchSink& sink);

}  // namespace qv
