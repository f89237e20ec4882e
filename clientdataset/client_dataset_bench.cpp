/*
 * Times a load-and-search sequence on a client dataset and reports each step to a sink as a log
 * line and a microsecond step. The data file is read into memory, loaded into the dataset,
 * searched with Locate while no index is active, then indexed on the search field and searched
 * again with FindKey. The second overload runs the same sequence on a new dataset.
 */
#include "clientdataset/client_dataset_bench.h"

#include "platform/rtl/format.h"
#include "platform/rtl/stream.h"

namespace qv {

void RunClientDataSetBench(TCustomClientDataSet& dataset, const std::string& data_path,
                           TBenchSink& sink, const ClientDataSetBenchSearch& search) {
  const std::string index_name = "Idx_" + std::string(search.field);
  sink.Log("[TClientDataSet Test] --------------------------------");
  // Drops any order and index definition left from an earlier run, so the timings start from
  // stored order.
  dataset.SetIndexName("");
  dataset.IndexDefs().Clear();
  dataset.Close();
  TBenchTimer timer;
  timer.Start();
  {
    TMemoryStream stream;
    stream.LoadFromFile(data_path + "customer.cds");
    TBenchLap lap = timer.Read();
    sink.Log(Format("File load: %dms", {lap.elapsed_ms}));
    sink.Step("File load", lap.step_us);
    timer.TakeMark();

    // LoadFromStream takes only the rest of the stream, so the position goes back to the start
    // first.
    stream.SetPosition(0);
    dataset.LoadFromStream(stream);
    const std::int32_t records = dataset.RecordCount();
    lap = timer.Read();
    sink.Log(Format("Dataset load (%d record): %dms", {records, lap.step_ms}));
    sink.Step("Dataset load", lap.step_us);
    sink.Records(records);
    timer.TakeMark();
  }

  // Both fields must be there before the search: FieldByName's error names a missing one.
  dataset.FieldByName(search.field);
  dataset.FieldByName(search.show);
  const Variant value = Variant::FromUtf8(search.value);
  if (dataset.Locate(search.field, Variant::Array({value}), {}))
    sink.Log(Format("Search & found data (\"%s\")", {dataset.FieldByName(search.show).AsString()}));
  TBenchLap lap = timer.Read();
  sink.Log(Format("Locate WITHOUT index: %dms", {lap.step_ms}));
  sink.Step("Locate WITHOUT index", lap.step_us);
  timer.TakeMark();

  dataset.First();
  dataset.IndexDefs().Add(index_name, std::string(search.field), {});
  // Activating the index makes the engine build it, so this lap times the index build.
  dataset.SetIndexName(index_name);
  lap = timer.Read();
  sink.Log(Format("Setting index: %dms", {lap.step_ms}));
  sink.Step("Setting index", lap.step_us);
  timer.TakeMark();

  // FindKey searches the active index in the engine, unlike the earlier Locate.
  if (dataset.FindKey({value}))
    sink.Log(Format("Search & found data (\"%s\")", {dataset.FieldByName(search.show).AsString()}));
  lap = timer.Read();
  sink.Log(Format("FindKey WITH index: %dms", {lap.step_ms}));
  sink.Step("FindKey WITH index", lap.step_us);
  sink.Log("");
}

void RunClientDataSetBench(const std::string& data_path, TBenchSink& sink,
                           const ClientDataSetBenchSearch& search) {
  TClientDataSet dataset(nullptr);
  dataset.SetName("ClientDataSet1");
  RunClientDataSetBench(dataset, data_path, sink, search);
}

}  // namespace qv
