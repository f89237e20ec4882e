/*
 * Builds the main window in code: a memo under three fixed-size buttons, each click wrapped in
 * RunHandler. FormCreate fixes sDataPath from the executable's folder, and both benchmark handlers
 * run over it. RunOverData adds MissingDataHint's text to a file-open error before RunHandler
 * passes the message to report_. Log writes lines into the memo and LogLines splits them back out,
 * so the two must agree on how line breaks end lines.
 */
#include "app/uMain.h"

#include <QFont>
#include <QMessageBox>
#include <QResizeEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <exception>
#include <stdexcept>

#include "clientdataset/client_dataset_bench.h"
#include "dataset/memtable_bench.h"
#include "platform/rtl/file_util.h"
#include "platform/rtl/stream.h"

namespace qv {
namespace {

// The default client size; the memo starts at kButtonBand and gets 496 - 48 = 448 pixels of
// height.
constexpr int kClientWidth = 345;
constexpr int kClientHeight = 496;
constexpr int kButtonBand = 48;
constexpr int kButtonTop = 8;
constexpr int kButtonWidth = 100;
constexpr int kButtonHeight = 32;
constexpr int kButtonFontPixels = 13;

// Runs a benchmark over the data folder; a data file that cannot be opened gets the way to make
// the data added to its message.
template <class Run>
void RunOverData(const std::string& data_path, const Run& run) {
  // Only EFOpenError gets the hint; any other exception passes unchanged to RunHandler, which
  // reports it.
  try {
    run();
  } catch (const EFOpenError& e) {
    throw std::runtime_error(std::string(e.what()) + "\n\n" + MissingDataHint(data_path));
  }
}

}  // namespace

std::string MissingDataHint(std::string_view data_path) {
  return "The benchmarks read customer.fds and customer.cds from the program's own folder, " +
         std::string(data_path) + ". Make them there with the command-line tool: qvtool gen " +
         std::string(data_path) +
         " (or make them elsewhere with qvtool gen DIR and copy them into that folder).";
}

std::string DataPathOf(std::string_view executable_path) {
  std::string dir = ExtractFilePath(executable_path);
  // A bare file name or an empty path has no folder, so the current directory is used.
  if (dir.empty()) {
    return "./";
  }
  // Only the trailing run of delimiters is cut, down to none: "/opt//qv//" becomes "/opt//qv" and
  // then "/opt//qv/". The size check keeps a lone "/", which IncludeTrailingPathDelimiter leaves
  // as it is.
  while (dir.size() > 1 && dir.back() == kPathDelim) {
    dir.pop_back();
  }
  return IncludeTrailingPathDelimiter(dir);
}

TfrmMain::TfrmMain(QWidget* parent) : QWidget(parent) {
  setObjectName("frmMain");
  setWindowTitle("Quorvane");
  ClientDataSet1.SetName("ClientDataSet1");
  QvMemTable1.SetName("QvMemTable1");
  QvMemTable1.SetStoreDefs(true);
  resize(kClientWidth, kClientHeight);

  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName("Memo1");
  Memo1->setTabChangesFocus(true);
  Memo1->setGeometry(0, kButtonBand, kClientWidth, kClientHeight - kButtonBand);

  // Buttons are 104 pixels apart (100 wide plus a 4-pixel gap): x = 8, 112 and 216, leaving 29
  // pixels to the right of Clear in a 345-pixel client.
  btnTestQvMemTable = MakeButton("btnTestQvMemTable", 8, "QvMemTable");
  btnTestClientDataSet = MakeButton("btnTestClientDataSet", 112, "ClientDataSet");
  btnClear = MakeButton("btnClear", 216, "Clear");

  // Tab order: the memo, then Clear, ClientDataSet, QvMemTable.
  QWidget::setTabOrder(Memo1, btnClear);
  QWidget::setTabOrder(btnClear, btnTestClientDataSet);
  QWidget::setTabOrder(btnTestClientDataSet, btnTestQvMemTable);

  connect(btnTestQvMemTable, &QPushButton::clicked, this,
          [this] { RunHandler([this] { btnTestQvMemTableClick(); }); });
  connect(btnTestClientDataSet, &QPushButton::clicked, this,
          [this] { RunHandler([this] { btnTestClientDataSetClick(); }); });
  connect(btnClear, &QPushButton::clicked, this,
          [this] { RunHandler([this] { btnClearClick(); }); });

  // The default reporter is a critical message box titled with the window title; SetErrorReporter
  // can replace it, as the tests do.
  report_ = [this](const QString& message) { QMessageBox::critical(this, windowTitle(), message); };

  FormCreate();
}

TfrmMain::~TfrmMain() = default;

// Only the pixel size of the button's own font changes, so the family stays and the text is 13
// pixels tall whatever the default point size.
QPushButton* TfrmMain::MakeButton(const char* name, int x, const char* text) {
  auto* button = new QPushButton(QString::fromLatin1(text), this);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(x, kButtonTop, kButtonWidth, kButtonHeight);
  QFont font = button->font();
  font.setPixelSize(kButtonFontPixels);
  button->setFont(font);
  return button;
}

// The base handler runs first. A 500 x 300 window then gives the memo 500 x 252, and std::max
// gives height 0 rather than a negative one when the window is shorter than 48.
void TfrmMain::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The memo fills the client area below the button band.
  Memo1->setGeometry(0, kButtonBand, width(), std::max(0, height() - kButtonBand));
}

void TfrmMain::FormCreate() {
  sDataPath = DataPathOf(ExecutablePath());
}

void TfrmMain::btnTestQvMemTableClick() {
  RunOverData(sDataPath, [this] {
    // Each line goes to the memo as the bench produces it, so lines written before an exception
    // remain visible.
    RunMemTableBench(QvMemTable1, sDataPath, [this](std::string_view line) { Log(line); });
  });
}

// This bench takes a TBenchSink object instead of a callback. The local class adapts it to Log,
// and the sink lives on the stack for the whole run.
void TfrmMain::btnTestClientDataSetClick() {
  // The log lines go to the memo as they are written.
  class MemoSink : public TBenchSink {
   public:
    explicit MemoSink(TfrmMain& form) : form_(form) {}
    void Log(std::string_view line) override { form_.Log(line); }

   private:
    TfrmMain& form_;
  };
  MemoSink sink(*this);
  RunOverData(sDataPath, [&] { RunClientDataSetBench(ClientDataSet1, sDataPath, sink); });
}

void TfrmMain::btnClearClick() {
  Memo1->clear();
}

void TfrmMain::Log(std::string_view line) {
  // Every line ends with a line break, as in a memo's line list; text typed into the memo
  // without one is ended first.
  QTextCursor cursor(Memo1->document());
  // A fresh cursor at the end of the document means the user's caret or selection never decides
  // where the line is inserted.
  cursor.movePosition(QTextCursor::End);
  QString text;
  // After a Log call the last block is always empty, so no extra break is added. Typed text
  // "typed" makes it non-empty, and Log("logged") then inserts "\nlogged\n".
  if (!Memo1->document()->lastBlock().text().isEmpty()) {
    text += QLatin1Char('\n');
  }
  text += QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
  text += QLatin1Char('\n');
  cursor.insertText(text);
}

// "a\n\nb\n" splits into "a", "", "b", "" and the final empty part is dropped. "\n" from Log("")
// becomes one empty line, and an empty memo gives no lines at all.
std::vector<std::string> TfrmMain::LogLines() const {
  const QString text = Memo1->toPlainText();
  std::vector<std::string> lines;
  if (text.isEmpty()) {
    return lines;
  }
  const QStringList parts = text.split(QLatin1Char('\n'));
  for (const QString& part : parts) {
    lines.push_back(part.toStdString());
  }
  if (text.endsWith(QLatin1Char('\n'))) {
    lines.pop_back();
  }
  return lines;
}

// Messages of std::exception are read as UTF-8; any other thrown value gets a fixed text. The
// function is noexcept, so nothing may escape ReportError.
void TfrmMain::RunHandler(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    ReportError(QString::fromUtf8(e.what()));
  } catch (...) {
    ReportError(QStringLiteral("Unknown exception"));
  }
}

void TfrmMain::ReportError(const QString& message) noexcept {
  // With no reporter set, the message is dropped.
  try {
    if (report_) {
      report_(message);
    }
  } catch (...) {
    // The report itself failed; nothing is left to tell.
  }
}

}  // namespace qv
