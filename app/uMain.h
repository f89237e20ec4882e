#pragma once
// The main window: a log memo under a band of three buttons. Two buttons run the benchmarks,
// the third clears the log.
//
// Click handlers run through RunHandler, which catches every exception and shows its message
// in the error report, so that no exception passes through Qt's event dispatch. Lines logged
// before a failure stay in the memo.

#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "clientdataset/client_dataset.h"
#include "dataset/memtable.h"

namespace qv {

// The folder of `executable_path` with exactly one trailing '/': "/opt/qv/quorvane" gives
// "/opt/qv/", "/quorvane" gives "/". A path without a folder gives "./".
std::string DataPathOf(std::string_view executable_path);
// What the window adds to the error of a missing data file: where the data belongs and the
// command that makes it.
std::string MissingDataHint(std::string_view data_path);

class TfrmMain : public QWidget {
  Q_OBJECT

 public:
  // Shows an error message to the user.
  using ErrorReporter = std::function<void(const QString& message)>;

  // Creates the components and runs FormCreate.
  explicit TfrmMain(QWidget* parent = nullptr);
  TfrmMain(const TfrmMain&) = delete;
  TfrmMain& operator=(const TfrmMain&) = delete;
  ~TfrmMain() override;

  // Fixes the data folder: the executable's folder with a trailing '/'.
  void FormCreate();

  void btnTestQvMemTableClick();
  void btnTestClientDataSetClick();
  // Removes every line of the log.
  void btnClearClick();

  // Appends `line` as one line of the log; "" appends an empty line.
  void Log(std::string_view line);
  // The log's lines.
  std::vector<std::string> LogLines() const;

  // Runs `body`; an exception it throws is reported (its message) and goes no further.
  void RunHandler(const std::function<void()>& body) noexcept;
  // Replaces the error report (a critical message box by default).
  void SetErrorReporter(ErrorReporter reporter) { report_ = std::move(reporter); }

  const std::string& DataPath() const { return sDataPath; }

  // Components, owned by the form (Qt children).
  QPlainTextEdit* Memo1;
  QPushButton* btnTestQvMemTable;
  QPushButton* btnTestClientDataSet;
  QPushButton* btnClear;
  // The memory table the "QvMemTable" button runs on; it keeps its data between runs.
  TQvMemTable QvMemTable1{nullptr};
  // The client dataset the "ClientDataSet" button runs on; it keeps its data between runs.
  TClientDataSet ClientDataSet1{nullptr};

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QPushButton* MakeButton(const char* name, int x, const char* text);
  void ReportError(const QString& message) noexcept;

  std::string sDataPath;
  ErrorReporter report_;
};

}  // namespace qv
