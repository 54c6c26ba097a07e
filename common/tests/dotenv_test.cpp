#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/dotenv.hpp"

namespace {

namespace fs = std::filesystem;
using common::dotenv::Entry;
using common::dotenv::parse;

std::vector<Entry> entries(std::string_view text) {
  auto p = parse(text);
  EXPECT_FALSE(p.error.has_value()) << p.error->text();
  return p.entries;
}

TEST(DotenvParse, PlainEntriesCommentsAndBlankLines) {
  EXPECT_EQ(entries("A=1\n\n# a comment\n  # indented comment\nB=two\n"),
            (std::vector<Entry>{{"A", "1"}, {"B", "two"}}));
  EXPECT_EQ(entries(""), std::vector<Entry>{});
  EXPECT_EQ(entries("\n\n   \n"), std::vector<Entry>{});
  EXPECT_EQ(entries("A=1"), (std::vector<Entry>{{"A", "1"}}));  // no final newline
  EXPECT_EQ(entries("A=1\r\nB=2\r\n"), (std::vector<Entry>{{"A", "1"}, {"B", "2"}}));
}

TEST(DotenvParse, KeysAndExport) {
  EXPECT_EQ(entries("export A=1\nexport\tB=2\n  C = 3\n_D.e2=4\nexport=5\n"),
            (std::vector<Entry>{{"A", "1"}, {"B", "2"}, {"C", "3"}, {"_D.e2", "4"}, {"export", "5"}}));
}

TEST(DotenvParse, UnquotedValues) {
  EXPECT_EQ(entries("A=\nB=   \nC=  padded  \nD=a b c\nE=x # comment\nF=x#not-a-comment\nG=#hash\nH= #c\n"
                    "I=amqp://u:p@h:5672/%2f?x=1&y=2\n"),
            (std::vector<Entry>{{"A", ""},
                                {"B", ""},
                                {"C", "padded"},
                                {"D", "a b c"},
                                {"E", "x"},
                                {"F", "x#not-a-comment"},
                                {"G", "#hash"},
                                {"H", ""},
                                {"I", "amqp://u:p@h:5672/%2f?x=1&y=2"}}));
}

TEST(DotenvParse, QuotedValues) {
  EXPECT_EQ(entries("A='single $X \\n'\nB=\"double\"\nC=\"a\\nb\\tc\\\\d\\\"e\\'f\\$g\\rh\"\nD=''\nE=\"\"\n"
                    "F='x' # comment\nG=\"two\nlines\"\nH='also\ntwo'\nI=\" # kept \"\n"),
            (std::vector<Entry>{{"A", "single $X \\n"},
                                {"B", "double"},
                                {"C", "a\nb\tc\\d\"e'f$g\rh"},
                                {"D", ""},
                                {"E", ""},
                                {"F", "x"},
                                {"G", "two\nlines"},
                                {"H", "also\ntwo"},
                                {"I", " # kept "}}));
}

TEST(DotenvParse, MalformedEntryStopsWithEarlierEntriesKept) {
  struct Case {
    std::string text;
    std::size_t kept;
    std::string line;
  };
  const Case cases[] = {
      {"A=1\nnot an entry\nB=2\n", 1, "line 2"},
      {"A=1\nB\n", 1, "line 2"},
      {"A=1\n1KEY=x\n", 1, "line 2"},
      {"A=1\n=x\n", 1, "line 2"},
      {"A=1\nB=\"unterminated\nC=3\n", 1, "line 2"},
      {"A=1\nB='unterminated\n", 1, "line 2"},
      {"A=1\nB=\"x\"trailing\n", 1, "line 2"},
      {"A=1\nB=\"bad \\q escape\"\n", 1, "line 2"},
      {"A=\"multi\nline\"\nB=1\nexport\n", 2, "line 4"},
      {"A-B=1\n", 0, "line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parse(c.text);
    ASSERT_TRUE(p.error.has_value());
    EXPECT_EQ(p.entries.size(), c.kept);
    EXPECT_NE(p.error->text().find(c.line), std::string::npos) << p.error->text();
  }
}

TEST(DotenvParse, ErrorNeverShowsTheValue) {
  auto p = parse("SWEEP_KEYPAIR=\"S3CR3T\\q\"\n");
  ASSERT_TRUE(p.error.has_value());
  EXPECT_EQ(p.error->detailed().find("S3CR3T"), std::string::npos);
}

// A private directory tree under the temporary directory, and a variable prefix of this test.
class DotenvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("a_dotenv_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "a" / "b");
    for (const char* v : vars_) ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : vars_) ::unsetenv(v);
    fs::remove_all(root_);
  }
  void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  static std::string get(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
  }
  fs::path root_;
  const char* vars_[4] = {"A_DOTENV_ONE", "A_DOTENV_TWO", "A_DOTENV_THREE", "A_DOTENV_EMPTY"};
};

TEST_F(DotenvFiles, FindsTheClosestFileGoingUp) {
  write(root_ / ".env", "A_DOTENV_ONE=root\n");
  EXPECT_EQ(common::dotenv::find_from(root_ / "a" / "b"), root_ / ".env");
  write(root_ / "a" / ".env", "A_DOTENV_ONE=a\n");
  EXPECT_EQ(common::dotenv::find_from(root_ / "a" / "b"), root_ / "a" / ".env");
  fs::create_directories(root_ / "a" / "b" / ".env");  // a directory named .env is not a file
  EXPECT_EQ(common::dotenv::find_from(root_ / "a" / "b"), root_ / "a" / ".env");
}

TEST_F(DotenvFiles, NoFileIsNotAnError) {
  if (common::dotenv::find_from(root_.parent_path())) GTEST_SKIP() << "a .env file above the temporary directory";
  auto r = common::dotenv::load_from(root_ / "a" / "b");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST_F(DotenvFiles, SetsOnlyUnsetVariables) {
  ::setenv("A_DOTENV_TWO", "from-process", 1);
  ::setenv("A_DOTENV_EMPTY", "", 1);  // set but empty is set
  write(root_ / ".env",
        "A_DOTENV_ONE=from-file\nA_DOTENV_TWO=from-file\nA_DOTENV_EMPTY=from-file\nA_DOTENV_THREE=first\n"
        "A_DOTENV_THREE=second\n");
  auto r = common::dotenv::load_from(root_ / "a");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, root_ / ".env");
  EXPECT_EQ(get("A_DOTENV_ONE"), "from-file");
  EXPECT_EQ(get("A_DOTENV_TWO"), "from-process");
  EXPECT_EQ(get("A_DOTENV_EMPTY"), "");
  EXPECT_EQ(get("A_DOTENV_THREE"), "first");
  // Loading again sets nothing new.
  ASSERT_TRUE(common::dotenv::load_from(root_ / "a").has_value());
  EXPECT_EQ(get("A_DOTENV_ONE"), "from-file");
}

TEST_F(DotenvFiles, MalformedEntryStopsTheLoading) {
  write(root_ / ".env", "A_DOTENV_ONE=1\nthis is wrong\nA_DOTENV_TWO=2\n");
  auto r = common::dotenv::load_from(root_);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().detailed().find("line 2"), std::string::npos) << r.error().detailed();
  EXPECT_EQ(get("A_DOTENV_ONE"), "1");
  EXPECT_EQ(get("A_DOTENV_TWO"), "<unset>");
}

TEST_F(DotenvFiles, UnreadableFileIsAnError) {
  EXPECT_FALSE(common::dotenv::apply_file(root_ / "missing").has_value());
  // A path that exists but cannot be read as a file (unreadable even for root).
  fs::create_directories(root_ / "dir");
  EXPECT_FALSE(common::dotenv::apply_file(root_ / "dir").has_value());
}

TEST_F(DotenvFiles, LoadStartsAtTheWorkingDirectory) {
  write(root_ / ".env", "A_DOTENV_ONE=from-parent\n");
  const fs::path saved = fs::current_path();
  fs::current_path(root_ / "a" / "b");
  auto r = common::dotenv::load();
  fs::current_path(saved);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, root_ / ".env");
  EXPECT_EQ(get("A_DOTENV_ONE"), "from-parent");
}

}  // namespace
