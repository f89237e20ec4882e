#include "clientdataset/client_dataset_bench.h"

#include "platform/rtl/format.h"
#include "platform/rtl/stream.h"

namespace qv {

void RunClientDataSetBench(TCustomClientDataSet& dataset, const std::string& data_path,
                           TBenchSink& sink) {
  sink.Log("[TClientDataSet Test] --------------------------------");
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

    stream.SetPosition(0);
    dataset.LoadFromStream(stream);
    const std::int32_t records = dataset.RecordCount();
    lap = timer.Read();
    sink.Log(Format("Dataset load (%d record): %dms", {records, lap.step_ms}));
    sink.Step("Dataset load", lap.step_us);
    sink.Records(records);
    timer.TakeMark();
  }

  const Variant key = Variant::Array({Variant("Larkmoor")});
  if (dataset.Locate("Company", key, {}))
    sink.Log(Format("Search & found data (\"%s\")", {dataset.FieldByName("Contact").AsString()}));
  TBenchLap lap = timer.Read();
  sink.Log(Format("Locate WITHOUT index: %dms", {lap.step_ms}));
  sink.Step("Locate WITHOUT index", lap.step_us);
  timer.TakeMark();

  dataset.First();
  dataset.IndexDefs().Add("Idx_Company", "Company", {});
  dataset.SetIndexName("Idx_Company");
  lap = timer.Read();
  sink.Log(Format("Setting index: %dms", {lap.step_ms}));
  sink.Step("Setting index", lap.step_us);
  timer.TakeMark();

  if (dataset.FindKey({Variant("Larkmoor")}))
    sink.Log(Format("Search & found data (\"%s\")", {dataset.FieldByName("Contact").AsString()}));
  lap = timer.Read();
  sink.Log(Format("FindKey WITH index: %dms", {lap.step_ms}));
  sink.Step("FindKey WITH index", lap.step_us);
  sink.Log("");
}

void RunClientDataSetBench(const std::string& data_path, TBenchSink& sink) {
  TClientDataSet dataset(nullptr);
  dataset.SetName("ClientDataSet1");
  RunClientDataSetBench(dataset, data_path, sink);
}

}  // namespace qv
