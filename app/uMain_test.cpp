/*
 * Tests the main window under the QApplication made by the test entry: DataPathOf's folder rules,
 * the built layout, resizing, tab order, the round trip through Log and LogLines, and error
 * reporting. The fixture makes a fresh form for each test and swaps the message box for a reporter
 * that collects messages in reports_. Failures are therefore checked without a dialog. The two
 * benchmark-button tests skip themselves when their data file lies beside the executable, because
 * the run would then succeed.
 */
#include "app/uMain.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <stdexcept>

#include "platform/rtl/file_util.h"
#include "support/exception.h"

namespace qv {
namespace {

using Lines = std::vector<std::string>;

TEST(DataPathOf, KeepsTheFolderWithOneTrailingDelimiter) {
  struct Case {
    std::string_view exe;
    const char* expected;
  };
  // Doubled delimiters inside the path stay; only the trailing run shrinks to one, and a path with
  // no folder maps to "./".
  const Case cases[] = {
      {"/opt/qv/quorvane", "/opt/qv/"},
      {"/quorvane", "/"},
      {"/opt//qv//quorvane", "/opt//qv/"},
      {"quorvane", "./"},
      {"", "./"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exe));
    EXPECT_EQ(DataPathOf(c.exe), c.expected);
  }
}

class TfrmMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    form_ = std::make_unique<TfrmMain>();
    // Set after construction, so every report made by a handler in these tests lands in reports_
    // and none opens a box.
    form_->SetErrorReporter([this](const QString& m) { reports_.push_back(m.toStdString()); });
  }

  std::unique_ptr<TfrmMain> form_;
  std::vector<std::string> reports_;
};

TEST_F(TfrmMainTest, LayoutTextsAndFonts) {
  TfrmMain& f = *form_;
  EXPECT_EQ(f.objectName(), "frmMain");
  EXPECT_EQ(f.windowTitle(), "Quorvane");
  EXPECT_EQ(f.size(), QSize(345, 496));
  // 448 is the 496-pixel client height minus the 48-pixel button band.
  EXPECT_EQ(f.Memo1->geometry(), QRect(0, 48, 345, 448));
  EXPECT_FALSE(f.Memo1->isReadOnly());
  EXPECT_TRUE(f.Memo1->tabChangesFocus());

  struct Case {
    QPushButton* button;
    const char* name;
    QRect geometry;
    const char* text;
  };
  const Case cases[] = {
      {f.btnTestQvMemTable, "btnTestQvMemTable", QRect(8, 8, 100, 32), "QvMemTable"},
      {f.btnTestClientDataSet, "btnTestClientDataSet", QRect(112, 8, 100, 32), "ClientDataSet"},
      {f.btnClear, "btnClear", QRect(216, 8, 100, 32), "Clear"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.button->objectName(), c.name);
    EXPECT_EQ(c.button->parentWidget(), &f);
    EXPECT_EQ(c.button->geometry(), c.geometry);
    EXPECT_EQ(c.button->text(), c.text);
    EXPECT_EQ(c.button->font().pixelSize(), 13);
  }
}

TEST_F(TfrmMainTest, MemoFillsTheAreaBelowTheButtonsWhenResized) {
  form_->show();
  form_->resize(500, 300);
  // The resize reaches resizeEvent through the event loop, so events are processed before the memo
  // is measured: 300 - 48 = 252.
  QApplication::processEvents();
  EXPECT_EQ(form_->Memo1->geometry(), QRect(0, 48, 500, 252));
}

TEST_F(TfrmMainTest, TabOrderRunsMemoClearClientDataSetQvMemTable) {
  TfrmMain& f = *form_;
  const std::vector<QWidget*> ours = {f.Memo1, f.btnClear, f.btnTestClientDataSet,
                                      f.btnTestQvMemTable};
  std::vector<QWidget*> order;
  QWidget* w = f.Memo1;
  // Walks the focus chain from the memo and keeps only the form's four widgets. The size cap ends
  // the loop if the chain cycles without coming back to the memo.
  do {
    if (std::find(ours.begin(), ours.end(), w) != ours.end()) {
      order.push_back(w);
    }
    w = w->nextInFocusChain();
  } while (w != f.Memo1 && order.size() < 10);
  EXPECT_EQ(order, ours);
}

TEST_F(TfrmMainTest, DataPathIsTheExecutableFolder) {
  EXPECT_EQ(form_->DataPath(), ExtractFilePath(ExecutablePath()));
  EXPECT_EQ(form_->DataPath().back(), '/');
}

TEST_F(TfrmMainTest, LogAppendsLinesAndClearEmptiesIt) {
  TfrmMain& f = *form_;
  EXPECT_EQ(f.LogLines(), Lines{});
  // Clicking goes through the connected lambda and RunHandler, just as a user click does.
  f.btnClear->click();  // on an empty log
  EXPECT_EQ(f.LogLines(), Lines{});

  f.Log("");
  EXPECT_EQ(f.LogLines(), Lines{""});
  f.Log("Load: 12 ms");
  f.Log("");
  // Non-ASCII text checks that Log decodes UTF-8 and LogLines encodes it back unchanged.
  f.Log("Größe");
  EXPECT_EQ(f.LogLines(), (Lines{"", "Load: 12 ms", "", "Größe"}));

  f.btnClear->click();
  EXPECT_EQ(f.LogLines(), Lines{});

  // Text typed into the memo without a line break stays a line of its own.
  f.Memo1->setPlainText("typed");
  f.Log("logged");
  EXPECT_EQ(f.LogLines(), (Lines{"typed", "logged"}));
}

TEST_F(TfrmMainTest, MemTableRunWithoutItsFileReportsItAfterTheTitle) {
  // With the file present, the click would run the benchmark instead of failing, so the
  // expectations below would not hold.
  if (FileExists(form_->DataPath() + "customer.fds"))
    GTEST_SKIP() << "a customer.fds lies beside the test";
  form_->btnTestQvMemTable->click();
  ASSERT_EQ(reports_.size(), 1u);
  // rfind(prefix, 0) == 0 checks that the message starts with the open error's own text.
  EXPECT_EQ(reports_[0].rfind("Cannot open file \"" + form_->DataPath() + "customer.fds\". ", 0),
            0u);
  // The message goes on to say how to make the data, and where it belongs.
  EXPECT_TRUE(reports_[0].ends_with("\n\n" + MissingDataHint(form_->DataPath()))) << reports_[0];
  EXPECT_NE(reports_[0].find("qvtool gen " + form_->DataPath()), std::string::npos);
  // The bench's title line, written before the failure, stays as the only log line.
  EXPECT_EQ(form_->LogLines(), Lines{"[TQuorvane] --------------------------------"});
}

TEST_F(TfrmMainTest, ClientDataSetRunWithoutItsFileReportsItAfterTheTitle) {
  if (FileExists(form_->DataPath() + "customer.cds"))
    GTEST_SKIP() << "a customer.cds lies beside the test";
  form_->btnTestClientDataSet->click();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].rfind("Cannot open file \"" + form_->DataPath() + "customer.cds\". ", 0),
            0u);
  EXPECT_TRUE(reports_[0].ends_with("\n\n" + MissingDataHint(form_->DataPath()))) << reports_[0];
  EXPECT_EQ(form_->LogLines(), Lines{"[TClientDataSet Test] --------------------------------"});
}

// A std::runtime_error, a library error and an int are thrown in turn. Each gives one report, in
// order, and the line logged before each throw survives.
TEST_F(TfrmMainTest, AFailingHandlerIsReportedAndEarlierLinesStay) {
  TfrmMain& f = *form_;
  f.RunHandler([&] {
    f.Log("step 1");
    throw std::runtime_error("Cannot open file \"/x/customer.fds\". No such file or directory");
  });
  f.RunHandler([&] {
    f.Log("step 2");
    ThrowQvError(kLayersStan, {}, 710);
  });
  f.RunHandler([] { throw 42; });
  EXPECT_EQ(reports_,
            (Lines{"Cannot open file \"/x/customer.fds\". No such file or directory",
                   "[Quorvane][Stan]-710. Invalid binary storage format", "Unknown exception"}));
  EXPECT_EQ(f.LogLines(), (Lines{"step 1", "step 2"}));

  // A report that fails itself does not escape either.
  f.SetErrorReporter([](const QString&) { throw std::runtime_error("report failed"); });
  // Nothing is asserted; reaching the end of the test without a crash is the check.
  f.RunHandler([] { throw std::runtime_error("x"); });
}

}  // namespace
}  // namespace qv
