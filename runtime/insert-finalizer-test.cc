// Copyright (c) the Orvex developers.
//
// INSERT finalization on the local HDFS layer in a temporary root: each case
// lays out a table and a staging tree as the table sinks leave them, runs
// the finalization and compares the whole tree below the root (kinds, modes
// and file contents) with what it must be afterwards. Faults come from the
// layer's hooks; hostile reports must change nothing outside the staging
// directory; random trees are checked against a model of the same rules.

#include "runtime/insert-finalizer.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/testutil/plan-builder.h"
#include "platform/hdfs/hdfs-fault.h"
#include "runtime/hdfs-fs-cache.h"
#include "runtime/insert-path-fuzz.h"
#include "util/debug-util.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"
#include "util/scoped-temp-dir.h"
#include "util/test-util.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// "d0755" for a directory, "f0644:<contents>" for a file.
typedef std::map<std::string, std::string> Tree;

// Fixture that gives each case a fresh table directory base_ inside its own dir_, with the query's
// staging directory staging_ below the table. A case gets its input from Context(), fills in what
// the sinks would report through AddPartition() and Stage(), runs FinalizeInsert and compares
// Snapshot() trees. The temporary root and the thread pool are shared by the whole suite, so cases
// are kept apart by directory name alone.
class InsertFinalizerTest : public ::testing::Test {
 public:  // the cases' set-up functions reach in
  // The root variable is set before the suite asks for a connection. The cache is made only if the
  // process has none yet, because a second HdfsFsCache::Init is fatal.
  static void SetUpTestSuite() {
    InitThreadingOnce();
    root_ = new ScopedTempDir();
    setenv(ORVEX_HDFS_ROOT_ENV, root_->path().c_str(), 1);
    if (HdfsFsCache::instance() == nullptr) HdfsFsCache::Init();
    pool_ = CreateHdfsOpThreadPool("finalizer-test", 4, 64);
    // Fixes the bits of directories made without an explicit chmod: 0777 less 022 is the 0755 that
    // the expected trees spell out. With another umask those comparisons would fail.
    umask(022);
  }
  static void TearDownTestSuite() {
    delete pool_;
    delete root_;
  }

  // Also called by hand between the cases of the table-driven tests. The static counter gives
  // every call a new directory ("/w1", "/w2", ...), so nothing left by an earlier case can show up
  // in a later one.
  void SetUp() override {
    static int counter = 0;
    dir_ = "/w" + std::to_string(++counter);
    base_ = dir_ + "/t";
    // For the fixed query id this is "/w1/t/.orvex_insert_staging/1234_abc/" in the first
    // directory. The trailing slash matters: Stage() appends the temporary directory's name
    // straight to it.
    staging_ = base_ + "/.orvex_insert_staging/" + PrintId(QueryId(), "_") + "/";
    MakeDir(base_, 0755);
    // Another table beside this one, which no case may touch.
    MakeFile(dir_ + "/other/keep", "other table");
    orvexHdfsClearFaults();
  }
  // Faults go first so that none reaches the next case. The error_code overload keeps a failed
  // removal from throwing.
  void TearDown() override {
    orvexHdfsClearFaults();
    std::error_code ignored;
    fs::remove_all(Local(dir_), ignored);
  }

  // Fixed, so that expected trees and messages can name the staging directory as "1234_abc".
  static TUniqueId QueryId() {
    TUniqueId id;
    id.hi = 0x1234;
    id.lo = 0xabc;
    return id;
  }

  // Maps a path of the HDFS layer to the real file behind it by plain concatenation, so 'path'
  // must be empty (the root itself) or begin with "/".
  static std::string Local(const std::string& path) { return root_->path() + path; }

  // The chmod gives exactly 'mode' whatever the umask, but to the last directory alone; parents
  // made on the way get the umask's bits. On an existing directory only the mode changes.
  static void MakeDir(const std::string& path, int mode = 0755) {
    fs::create_directories(Local(path));
    chmod(Local(path).c_str(), mode);
  }
  static void MakeFile(const std::string& path, const std::string& contents, int mode = 0644) {
    fs::create_directories(fs::path(Local(path)).parent_path());
    // The temporary stream is closed at the end of this statement, so the contents are written out
    // before the mode is changed and before anyone reads the file.
    std::ofstream(Local(path)) << contents;
    chmod(Local(path).c_str(), mode);
  }

  // Everything below 'path' (relative names), or below the root.
  static Tree Snapshot(const std::string& path = "") {
    Tree tree;
    std::string top = Local(path);
    // A missing directory gives an empty tree; the iterator below would throw on it.
    if (!fs::exists(top)) return tree;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
      // Names keep their leading slash: below "<root>/w1/t" the file "<root>/w1/t/p=1/f" becomes
      // "/p=1/f". The directory itself has no entry, so its own mode is not compared.
      std::string name = it->path().string().substr(top.size());
      struct stat st;
      lstat(it->path().c_str(), &st);
      char mode[8];
      // Four octal digits with the set-id and sticky bits included, as in "0755"; an unexpected
      // special bit therefore shows up as a difference too.
      snprintf(mode, sizeof(mode), "%04o", st.st_mode & 07777);
      if (S_ISDIR(st.st_mode)) {
        tree[name] = std::string("d") + mode;
      } else {
        std::ifstream in(it->path());
        std::stringstream ss;
        ss << in.rdbuf();
        tree[name] = std::string("f") + mode + ":" + ss.str();
      }
    }
    return tree;
  }

  // A table with the given partitions (id -> location relative to base_;
  // "." the table directory, "" none, an absolute one with a scheme or
  // "/").
  TDescriptorTable Table(const std::map<int64_t, std::string>& partitions) {
    // Builds the descriptors through PlanBuilder and leaves the new table's id in table_id_, where
    // Context() picks it up.
    PlanBuilder b;
    int tuple = b.AddTuple({ColumnType(TYPE_INT)});
    HdfsTableSpec spec;
    spec.hdfs_base_dir = base_;
    int table_id = b.SetHdfsTable(tuple, spec);
    table_id_ = table_id;
    for (const auto& p : partitions) {
      HdfsPartitionSpec partition;
      partition.id = p.first;
      if (p.second == ".") {
        partition.location = base_;
      } else if (p.second.empty() || p.second[0] == '/' ||
                 p.second.find("://") != std::string::npos) {
        // An empty location is passed on as it is rather than joined to base_, so that cases can
        // test a descriptor that names none.
        partition.location = p.second;
      } else {
        partition.location = base_ + "/" + p.second;
      }
      b.AddHdfsPartition(table_id, partition);
    }
    return b.descriptor_table();
  }

  // The input of one finalization with no reports in it yet. Permission inheritance and the
  // profile are left for the case to set.
  InsertFinalizeContext Context(bool overwrite, const std::map<int64_t, std::string>& partitions) {
    InsertFinalizeContext ctx;
    ctx.fs = HdfsFsCache::instance()->GetDefaultConnection();
    ctx.pool = pool_;
    ctx.params.is_overwrite = overwrite;
    ctx.params.hdfs_base_dir = base_;
    ctx.params.__set_staging_dir(base_ + "/.orvex_insert_staging");
    ctx.query_id = QueryId();
    // Must come before the table id is set two lines down, since Table() is what assigns
    // table_id_.
    ctx.desc_tbl = Table(partitions);
    ctx.params.__set_table_id(table_id_);
    ctx.obj_pool = &obj_pool_;
    return ctx;
  }

  // Reports a partition under its key, which is "" for an unpartitioned table or a relative
  // directory with a trailing slash such as "a=1/b=2/". The id is a descriptor's, or -1 for a
  // partition that has none. Reporting the same key again replaces the entry.
  static void AddPartition(InsertFinalizeContext* ctx, const std::string& key, int64_t id) {
    TInsertPartitionStatus status;
    status.__set_id(id);
    status.__set_num_appended_rows(1);
    ctx->per_partition_status[key] = status;
  }

  // A staged file as a sink writes it (in its temporary directory, which
  // is reported for deletion) and its destination below the table.
  void Stage(InsertFinalizeContext* ctx, const std::string& tmp_dir, const std::string& name,
             const std::string& final_rel, const std::string& contents) {
    // With tmp_dir "i1" and name "p=1/f_data.0" the file lands in ".i1_dir/p=1/f_data.0" below the
    // staging directory.
    std::string dir = staging_ + "." + tmp_dir + "_dir/";
    MakeFile(dir + name, contents);
    ctx->files_to_move[dir + name] = base_ + "/" + final_rel;
    // An empty destination asks for deletion instead of a move. Several files staged in one
    // temporary directory share this entry, since the key is the same.
    ctx->files_to_move[dir] = "";
  }

  // Static because SetUpTestSuite makes them once for all tests of the fixture; TearDownTestSuite
  // deletes them.
  static ScopedTempDir* root_;
  static HdfsOpThreadPool* pool_;
  ObjectPool obj_pool_;
  std::string dir_, base_, staging_;
  // Written by Table() and read by Context().
  int table_id_ = 0;
};

ScopedTempDir* InsertFinalizerTest::root_ = nullptr;
HdfsOpThreadPool* InsertFinalizerTest::pool_ = nullptr;

// Checks how a path splits into a scheme-and-authority prefix and a normalised path, and that
// containment is decided by whole components and not by text.
TEST(HdfsPathTest, ParseAndWithin) {
  struct Case {
    std::string text;
    bool ok;
    std::string prefix, path;
  };
  // Repeated and trailing slashes collapse, while a "." or ".." component is refused even where it
  // would stay inside. Only whole components count, so "..b" and ".c" pass. The text with a NUL is
  // given its length, 4, because the literal would otherwise end at "/a".
  std::vector<Case> cases = {
      {"/a/b", true, "", "/a/b"},
      {"//a///b/", true, "", "/a/b"},
      {"/", true, "", "/"},
      {"hdfs://nn:8020/w/t", true, "hdfs://nn:8020", "/w/t"},
      {"hdfs://nn:8020", false, "", ""},
      {"a/b", false, "", ""},
      {"", false, "", ""},
      {"/a/../b", false, "", ""},
      {"/a/./b", false, "", ""},
      {"/a/..", false, "", ""},
      {std::string("/a\0b", 4), false, "", ""},
      {"1x://h/a", false, "", ""},
      {"/a/..b/.c", true, "", "/a/..b/.c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HdfsPath p;
    Status s = ParseHdfsPath(c.text, &p);
    EXPECT_EQ(c.ok, s.ok()) << s.GetErrorMsg();
    // For a refused text only the status is checked; what is left in 'p' is not relied on.
    if (c.ok) {
      EXPECT_EQ(c.prefix, p.prefix);
      EXPECT_EQ(c.path, p.path);
    }
  }
  // Reports a text that does not parse, so that a false IsWithin result below cannot come
  // unnoticed from a bad path.
  auto P = [](const std::string& t) {
    HdfsPath p;
    EXPECT_TRUE(ParseHdfsPath(t, &p).ok()) << t;
    return p;
  };
  EXPECT_TRUE(IsWithin(P("/w/t/x"), P("/w/t"), false));
  // "/w/tt/x" begins with the characters of "/w/t" but lies in a sibling directory; a plain prefix
  // comparison would let it through.
  EXPECT_FALSE(IsWithin(P("/w/tt/x"), P("/w/t"), false));
  // The last argument says whether the directory itself counts as being within. Here it does not;
  // in the next check it does, and the trailing slash makes no difference.
  EXPECT_FALSE(IsWithin(P("/w/t"), P("/w/t"), false));
  EXPECT_TRUE(IsWithin(P("/w/t/"), P("/w/t"), true));
  // The prefixes must be equal as well: a path with an authority is not within a directory named
  // without one, nor within the same directory on another host.
  EXPECT_FALSE(IsWithin(P("hdfs://a/w/t/x"), P("/w/t"), false));
  EXPECT_FALSE(IsWithin(P("hdfs://a/w/t/x"), P("hdfs://b/w/t"), false));
  // The root already ends in a slash, so it is the case where appending "/" before comparing would
  // go wrong.
  EXPECT_TRUE(IsWithin(P("/x"), P("/"), false));
}

// A bounded run of the path fuzzer: random texts over an alphabet of path
// pieces; an accepted path lies, normalised, in its allowed directory (the
// fuzz function aborts otherwise).
TEST(HdfsPathTest, RandomPathsStayInTheirDirectories) {
  const std::vector<std::string> pieces = {"/", "//", ".", "..", "a=1", "p=1", "x", "_", ".y",
                                           std::string(1, '\0'), "hdfs://nn:8020", "file://",
                                           ":", "/warehouse/t", "/.orvex_insert_staging/1_2",
                                           "/elsewhere", "%2e%2e", " "};
  // The fixed seed makes each run try the same texts, so a failure can be repeated.
  std::mt19937 rng(7272);
  int accepted = 0;
  for (int i = 0; i < 30000; ++i) {
    // The input is one arbitrary byte followed by three parts of zero to five pieces each. The
    // parts are separated by 0xff, a byte that none of the pieces contains, so the pieces cannot
    // add a separator.
    std::string input(1, static_cast<char>(rng()));
    for (int part = 0; part < 3; ++part) {
      if (part > 0) input.push_back(static_cast<char>(0xff));
      int n = static_cast<int>(rng() % 6);
      for (int k = 0; k < n; ++k) input += pieces[rng() % pieces.size()];
    }
    accepted += FuzzInsertPaths(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  // The run reaches the checks past the prefixes, not only refusals.
  EXPECT_GT(accepted, 300);
}

// The staging directory must be the one the sinks write.
TEST(HdfsPathTest, QueryStagingDir) {
  // A negative half of the id must print as an unsigned 64-bit value, and the low half without
  // leading zeros: -1 and 0x10 give "ffffffffffffffff_10".
  TUniqueId id;
  id.hi = -1;
  id.lo = 0x10;
  TFinalizeParams params;
  params.hdfs_base_dir = "hdfs://nn:1/w/t";
  std::string path;
  // No staging directory has been set in the parameters yet, which is an error and not a reason to
  // fall back on a default.
  EXPECT_FALSE(QueryStagingDir(params, id, &path).ok());
  for (std::string good : {"hdfs://nn:1/w/t/.orvex_insert_staging",
                                  "hdfs://nn:1/w//t/.orvex_insert_staging/"}) {
    params.__set_staging_dir(good);
    ASSERT_TRUE(QueryStagingDir(params, id, &path).ok()) << good;
    // The directory's text is kept as given even though it is checked in normalised form: the
    // second value ends in a slash, so its result holds "//" before the id.
    EXPECT_EQ(good + "/ffffffffffffffff_10/", path);
  }
  // In turn: the table directory itself, the right path without its scheme and authority, a ".."
  // at the end, the table's parent, and the right path on another name node.
  for (std::string bad :
       {"hdfs://nn:1/w/t", "/w/t/.orvex_insert_staging", "hdfs://nn:1/w/t/.orvex_insert_staging/..",
        "hdfs://nn:1/w", "hdfs://other:1/w/t/.orvex_insert_staging"}) {
    params.__set_staging_dir(bad);
    EXPECT_FALSE(QueryStagingDir(params, id, &path).ok()) << bad;
  }
}

// A location with scheme and authority is cached under the stripped
// prefixes; new paths carry the deepest existing ancestor's bits.
TEST_F(InsertFinalizerTest, PermissionCacheStripsSchemeAndAuthority) {
  chmod(Local(base_).c_str(), 0710);
  hdfsFS fs = HdfsFsCache::instance()->GetDefaultConnection();
  PathPermissionCache cache;
  PopulatePathPermissionCache(fs, "hdfs://nn:8020" + base_ + "/a=1/b=2", &cache);
  // The flag is true for a path that does not exist yet. The two new levels take 0710 from base_,
  // the deepest directory present, and not 0755 from dir_ above it.
  PathPermissionCache expected = {{dir_, {false, 0755}},
                                  {base_, {false, 0710}},
                                  {base_ + "/a=1", {true, 0710}},
                                  {base_ + "/a=1/b=2", {true, 0710}}};
  EXPECT_EQ(expected, cache);
  // A later walk through a cached new path hands its bits on.
  chmod(Local(base_).c_str(), 0700);
  // On disk base_ is now 0700, yet the result must be 0710: it comes from the cached entry of
  // "a=1", which shows that the walk does not look at the disk again for known paths.
  PopulatePathPermissionCache(fs, base_ + "/a=1/c=3", &cache);
  EXPECT_EQ((std::pair<bool, int16_t>(true, 0710)), cache[base_ + "/a=1/c=3"]);
}

// One finalization per case over a fresh table; the whole tree below the
// test's directory afterwards is compared with the expected one ("." is the
// table directory itself, entries relative to it).
TEST_F(InsertFinalizerTest, Table) {
  // One row of the table. The defaults describe a plain INSERT into an unpartitioned table that
  // succeeds, so a case sets only what differs.
  struct Case {
    std::string name;
    std::function<void(InsertFinalizerTest*, InsertFinalizeContext*)> setup;
    bool overwrite = false;
    bool inherit = false;
    std::map<int64_t, std::string> partitions;
    Status query_status = Status::OK;
    std::vector<orvexHdfsFault> faults;
    // Empty: success; otherwise the error's first line.
    std::string error;
    // Relative to the table directory; staging files included.
    Tree after;
  };
  const std::string S = "/.orvex_insert_staging";
  // The staging directory of QueryId(). An expected tree that leaves it out demands its removal;
  // one that lists it demands that it was kept.
  const std::string Q = S + "/1234_abc";
  // A fault holds a bare pointer to its pattern, so the strings must stay where they are while
  // more are added. A list guarantees that; a vector could move them when it grows.
  std::list<std::string> patterns;
  auto fault = [&patterns](orvexHdfsFaultOp op, const std::string& pattern, int error) {
    // Zeroes the fields that are not set below.
    orvexHdfsFault f = {};
    f.op = op;
    patterns.push_back(pattern);
    f.pattern = patterns.back().c_str();
    f.error = error;
    return f;
  };
  std::vector<Case> cases;
  {
    Case c;
    c.name = "overwrite unpartitioned: only visible regular files go";
    c.overwrite = true;
    c.partitions = {{0, ""}};
    c.setup = [](InsertFinalizerTest* t, InsertFinalizeContext* ctx) {
      t->MakeFile(t->base_ + "/old", "old");
      t->MakeFile(t->base_ + "/_x", "x");
      t->MakeFile(t->base_ + "/.y", "y");
      t->MakeFile(t->base_ + "/sub/z", "z");
      t->Stage(ctx, "i1", "f_data.0", "f_data.0", "new");
      t->AddPartition(ctx, "", 0);
    };
    // "old" is gone, while the hidden files and the subdirectory stay: the table directory is
    // cleaned file by file and not replaced, since it also holds the staging area.
    c.after = {{"/_x", "f0644:x"}, {"/.y", "f0644:y"}, {"/sub", "d0755"},
               {"/sub/z", "f0644:z"}, {"/f_data.0", "f0644:new"}, {S, "d0755"}};
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "overwrite of an empty unpartitioned table";
    c.overwrite = true;
    c.partitions = {{0, ""}};
    c.setup = [](InsertFinalizerTest* t, InsertFinalizeContext* ctx) {
      // Nothing is staged, so the staging area expected afterwards has to be made here. The
      // query's own directory does not exist, and the finalization must succeed all the same.
      t->MakeDir(t->base_ + "/.orvex_insert_staging");
      t->AddPartition(ctx, "", 0);
    };
    c.after = {{S, "d0755"}};
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "overwrite of a partition: deleted and recreated before the moves";
    c.overwrite = true;
    c.partitions = {{1, "p=1"}};
    c.setup = [](InsertFinalizerTest* t, InsertFinalizeContext* ctx) {
      t->MakeFile(t->base_ + "/p=1/old", "old");
      t->MakeFile(t->base_ + "/p=1/_hidden", "h");
      t->MakeFile(t->base_ + "/p=1/sub/x", "x");
      t->MakeFile(t->base_ + "/p=2/keep", "keep");
      t->Stage(ctx, "i1", "p=1/f_data.0", "p=1/f_data.0", "new");
      t->AddPartition(ctx, "p=1/", 1);
    };
    // Unlike in the unpartitioned case, the hidden file and the subdirectory go too, because the
    // whole partition directory is deleted. "p=2" has no report and is left alone.
    c.after = {{"/p=1", "d0755"}, {"/p=1/f_data.0", "f0644:new"}, {"/p=2", "d0755"},
               {"/p=2/keep", "f0644:keep"}, {S, "d0755"}};
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "a missing partition is created with its parents; an existing one is kept";
    c.partitions = {{1, "p=1"}};
    c.setup = [](InsertFinalizerTest* t, InsertFinalizeContext* ctx) {
      t->MakeFile(t->base_ + "/p=1/old", "old", 0600);
      t->Stage(ctx, "i1", "p=1/f_data.0", "p=1/f_data.0", "n1");
      t->Stage(ctx, "i2", "a=1/b=2/g_data.0", "a=1/b=2/g_data.0", "n2");
      t->AddPartition(ctx, "p=1/", 1);
      // Id -1 means that no descriptor exists, so the directory has to come from the key; both
      // "a=1" and "a=1/b=2" are missing and must be made.
      t->AddPartition(ctx, "a=1/b=2/", -1);
    };
    c.after = {{"/p=1", "d0755"},        {"/p=1/old", "f0600:old"},
               {"/p=1/f_data.0", "f0644:n1"}, {"/a=1", "d0755"},
               {"/a=1/b=2", "d0755"},    {"/a=1/b=2/g_data.0", "f0644:n2"},
               {S, "d0755"}};
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "inherited permissions on both new directories, after the moves";
    c.inherit = true;
    c.setup = [](InsertFinalizerTest* t, InsertFinalizeContext* ctx) {
      // 0751 differs from the umask's 0755, so an inherited mode cannot be mistaken for a default
      // one.
      chmod(Local(t->base_).c_str(), 0751);
      t->Stage(ctx, "i1", "a=1/b=2/g_data.0", "a=1/b=2/g_data.0", "n");
      t->AddPartition(ctx, "a=1/b=2/", -1);
    };
    c.after = {{"/a=1", "d0751"}, {"/a=1/b=2", "d0751"}, {"/a=1/b=2/g_data.0", "f0644:n"},
               {S, "d0755"}};
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "overwrite with inheritance: a replaced partition keeps its new bits";
    c.inherit = true;
    c.overwrite = true;
    c.partitions = {{1, "p=1"}};
    c.setup = [](InsertFinalizerTest* t, InsertFinalizeContext* ctx) {
      chmod(Local(t->base_).c_str(), 0751);
      t->MakeDir(t->base_ + "/p=1", 0700);
      t->Stage(ctx, "i1", "p=1/f_data.0", "p=1/f_data.0", "n");
      t->AddPartition(ctx, "p=1/", 1);
    };
    // The mode is neither the old directory's 0700 nor the table's 0751: the recreated directory
    // existed before the statement and so is not treated as new for inheritance.
    c.after = {{"/p=1", "d0755"}, {"/p=1/f_data.0", "f0644:n"}, {S, "d0755"}};
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "a CREATE_DIR error alone does not fail";
    c.partitions = {};
    c.setup = [](InsertFinalizerTest* t, InsertFinalizeContext* ctx) {
      t->Stage(ctx, "i1", "p=1/f_data.0", "p=1/f_data.0", "n");
      t->AddPartition(ctx, "p=1/", -1);
      // A partition without rows: its directory is all it gets.
      t->AddPartition(ctx, "p=2/", -1);
    };
    c.faults = {fault(ORVEX_HDFS_FAULT_CREATE_DIR, "*/p=2", EACCES)};
    // "p=2" is missing and the status is still success. A directory that a move really needs would
    // show its absence as a failed move.
    c.after = {{"/p=1", "d0755"}, {"/p=1/f_data.0", "f0644:n"}, {S, "d0755"}};
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "a failed partition replacement: ignored errors counted, no moves, staging kept";
    c.overwrite = true;
    c.partitions = {{1, "p=1"}};
    c.setup = [](InsertFinalizerTest* t, InsertFinalizeContext* ctx) {
      t->MakeFile(t->base_ + "/p=1/old", "old");
      t->Stage(ctx, "i1", "p=1/f_data.0", "p=1/f_data.0", "n");
      t->AddPartition(ctx, "p=1/", 1);
      t->AddPartition(ctx, "p=2/", -1);
    };
    c.faults = {fault(ORVEX_HDFS_FAULT_CREATE_DIR, "*/p=2", EACCES),
                fault(ORVEX_HDFS_FAULT_DELETE, "*/p=1", EIO)};
    // The count is 2 although the CREATE_DIR error would be ignored by itself: once another
    // operation of the batch fails, it is counted with the rest.
    c.error = "Error(s) deleting partition directories. First error (of 2) was: Hdfs op "
              "(DELETE_THEN_CREATE $B/p=1) failed, error was: Error(5): Input/output error";
    // The deletion failed before anything was removed, so the old file is still there, and the
    // staged file has not moved.
    c.after = {{"/p=1", "d0755"},
               {"/p=1/old", "f0644:old"},
               {S, "d0755"},
               {Q, "d0755"},
               {Q + "/.i1_dir", "d0755"},
               {Q + "/.i1_dir/p=1", "d0755"},
               {Q + "/.i1_dir/p=1/f_data.0", "f0644:n"}};
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "a failed move: the other moves run, the unmoved file stays staged";
    c.overwrite = true;
    c.partitions = {{0, ""}};
    c.setup = [](InsertFinalizerTest* t, InsertFinalizeContext* ctx) {
      t->MakeFile(t->base_ + "/old", "old");
      t->Stage(ctx, "i1", "a_data.0", "a_data.0", "a");
      t->Stage(ctx, "i2", "b_data.0", "b_data.0", "b");
      t->AddPartition(ctx, "", 0);
    };
    c.faults = {fault(ORVEX_HDFS_FAULT_RENAME, "*/b_data.0", ENOSPC)};
    c.error = "Error(s) moving partition files. First error (of 1) was: Hdfs op (RENAME "
              "$Q/.i2_dir/b_data.0 TO $B/b_data.0) failed, error was: Error(28): No space left "
              "on device";
    // "old" is already gone, since the deletions ran before the moves and are not undone. The
    // temporary directories stay, even the emptied ".i1_dir", because their deletion is a later
    // step that is not reached.
    c.after = {{"/a_data.0", "f0644:a"},
               {S, "d0755"},
               {Q, "d0755"},
               {Q + "/.i1_dir", "d0755"},
               {Q + "/.i2_dir", "d0755"},
               {Q + "/.i2_dir/b_data.0", "f0644:b"}};
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "a failed deletion of a temporary directory";
    c.setup = [](InsertFinalizerTest* t, InsertFinalizeContext* ctx) {
      t->Stage(ctx, "i1", "f_data.0", "f_data.0", "n");
    };
    c.faults = {fault(ORVEX_HDFS_FAULT_DELETE, "*/.i1_dir", EIO)};
    c.error = "Error(s) deleting staging directories. First error (of 1) was: Hdfs op (DELETE "
              "$Q/.i1_dir) failed, error was: Error(5): Input/output error";
    // The moved file remains in the table: an error in the clean-up does not take back the moves.
    c.after = {{"/f_data.0", "f0644:n"}, {S, "d0755"}, {Q, "d0755"}, {Q + "/.i1_dir", "d0755"}};
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "a failed permission change";
    c.inherit = true;
    c.setup = [](InsertFinalizerTest* t, InsertFinalizeContext* ctx) {
      chmod(Local(t->base_).c_str(), 0751);
      t->Stage(ctx, "i1", "a=1/f_data.0", "a=1/f_data.0", "n");
      t->AddPartition(ctx, "a=1/", -1);
    };
    c.faults = {fault(ORVEX_HDFS_FAULT_CHMOD, "*/a=1", EPERM)};
    // The mode in the message is octal, without a leading zero.
    c.error = "Error(s) setting permissions on newly created partition directories. First error "
              "(of 1) was: Hdfs op (CHMOD $B/a=1 751) failed, error was: Error(1): Operation not "
              "permitted";
    // The moves and the deletion of ".i1_dir" ran before the permission change, so only the
    // query's directory is left, and "a=1" keeps the bits it was created with.
    c.after = {{"/a=1", "d0755"}, {"/a=1/f_data.0", "f0644:n"}, {S, "d0755"}, {Q, "d0755"}};
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "a table directory that cannot be listed: nothing done, staging removed";
    c.overwrite = true;
    c.partitions = {{0, ""}};
    c.setup = [](InsertFinalizerTest* t, InsertFinalizeContext* ctx) {
      t->MakeFile(t->base_ + "/old", "old");
      t->Stage(ctx, "i1", "f_data.0", "f_data.0", "n");
      t->AddPartition(ctx, "", 0);
    };
    c.faults = {fault(ORVEX_HDFS_FAULT_LIST, "*/t", EIO)};
    c.error = "Could not list directory: $B";
    // The listing fails before the table is changed, so the staged data is not needed for a repair
    // and is removed; the failures above, which come later, keep it.
    c.after = {{"/old", "f0644:old"}, {S, "d0755"}};
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "a failed query: its error, staging removed, table untouched";
    c.query_status = Status("the query failed");
    c.setup = [](InsertFinalizerTest* t, InsertFinalizeContext* ctx) {
      t->MakeFile(t->base_ + "/old", "old");
      t->Stage(ctx, "i1", "f_data.0", "f_data.0", "n");
      t->AddPartition(ctx, "", -1);
    };
    // The query's own error comes back unchanged as the first line, not hidden behind one from the
    // finalization.
    c.error = "the query failed";
    c.after = {{"/old", "f0644:old"}, {S, "d0755"}};
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "a partition whose descriptor names no location lies below the table";
    c.overwrite = true;
    c.partitions = {{4, ""}};
    c.setup = [](InsertFinalizerTest* t, InsertFinalizeContext* ctx) {
      t->MakeFile(t->base_ + "/p=4/old", "old");
      // The descriptor exists but has an empty location, so "p=4" can only come from the partition
      // key. The old file must go, which shows that the overwrite found the same directory.
      t->Stage(ctx, "i1", "p=4/f_data.0", "p=4/f_data.0", "n");
      t->AddPartition(ctx, "p=4/", 4);
    };
    c.after = {{"/p=4", "d0755"}, {"/p=4/f_data.0", "f0644:n"}, {S, "d0755"}};
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has run SetUp only once for this test. Replacing the directory here gives each case an
    // untouched table, and the paths in base_ and staging_ change with it.
    TearDown();
    SetUp();
    Tree outside = Snapshot(dir_ + "/other");
    InsertFinalizeContext ctx = Context(c.overwrite, c.partitions);
    ctx.inherit_permissions = c.inherit;
    ObjectPool pool;
    RuntimeProfile profile(&pool, "query");
    ctx.profile = &profile;
    c.setup(this, &ctx);
    // Added after the set-up has laid out its files, so that the faults are in force for the
    // finalization.
    for (const orvexHdfsFault& f : c.faults) ASSERT_EQ(0, orvexHdfsAddFault(&f));
    Status status = FinalizeInsert(ctx, c.query_status);
    orvexHdfsClearFaults();
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
      // Expected on every success, also for the case that has no file to move.
      ASSERT_NE(nullptr, profile.GetCounter("FileMoveTimer"));
    } else {
      std::string expected = c.error;
      for (auto& [from, to] : std::map<std::string, std::string>{
               {"$Q", base_ + Q}, {"$B", base_}}) {
        // Replaces every occurrence. The loop ends because the inserted paths contain no
        // placeholder themselves.
        for (size_t at; (at = expected.find(from)) != std::string::npos;) {
          expected.replace(at, from.size(), to);
        }
      }
      std::string msg = status.GetErrorMsg();
      // Only the first line is compared in full; what follows may tell the user about the staging
      // directory and is checked below.
      EXPECT_EQ(expected, msg.substr(0, msg.find('\n'))) << msg;
      bool kept = c.after.count(Q) != 0;
      // Ties the message to the tree: the note that the staging directory was kept must appear
      // exactly when the expected tree still has that directory.
      EXPECT_EQ(kept, msg.find("staging directory " + staging_ + " was kept") !=
                          std::string::npos)
          << msg;
    }
    Tree after = Snapshot(base_);
    EXPECT_EQ(c.after, after);
    EXPECT_EQ(outside, Snapshot(dir_ + "/other"));
  }
}

// Reports naming paths outside their places, and plans the checks refuse:
// the finalization fails naming the path and changes nothing (but the
// staging directory's removal).
TEST_F(InsertFinalizerTest, HostileReportsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(InsertFinalizerTest*, InsertFinalizeContext*)> mutate;
    std::string error_part;
  };
  auto move = [](const std::string& src, const std::string& dst) {
    // The placeholders are expanded when the case runs and not when the table is built, because
    // each SetUp picks new directories.
    return [src, dst](InsertFinalizerTest* t, InsertFinalizeContext* ctx) {
      auto expand = [t](std::string s) {
        for (auto& [from, to] :
             std::map<std::string, std::string>{{"$Q", t->staging_}, {"$B", t->base_},
                                                {"$D", t->dir_}}) {
          for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
        }
        return s;
      };
      // staging_ ends in a slash, so "$Q/.i1_dir/f" expands to a text with "//" in it. That makes
      // it a key of its own beside the valid entry from Stage(), not a replacement for it.
      ctx->files_to_move[expand(src)] = expand(dst);
    };
  };
  auto key = [](const std::string& k, int64_t id) {
    return [k, id](InsertFinalizerTest* t, InsertFinalizeContext* ctx) {
      t->AddPartition(ctx, k, id);
    };
  };
  std::vector<Case> cases = {
      {"source with ..", move("$Q/../../other/keep", "$B/x"), "staged path"},
      {"source outside the staging directory", move("$D/other/keep", "$B/x"), "outside"},
      {"source in another query's staging directory",
       move("$B/.orvex_insert_staging/1_2/f", "$B/x"), "outside"},
      {"staging directory itself as a source", move("$Q", "$B/x"), "outside"},
      {"destination in another table", move("$Q/.i1_dir/f", "$D/other/x"), "destination"},
      {"destination with ..", move("$Q/.i1_dir/f", "$B/../other/x"), "destination"},
      {"destination of another scheme", move("$Q/.i1_dir/f", "file://$B/x"), "destination"},
      {"destination of another authority", move("$Q/.i1_dir/f", "hdfs://nn2:1$B/x"),
       "destination"},
      {"destination in the staging area", move("$Q/.i1_dir/f", "$B/.orvex_insert_staging/f"),
       "destination"},
      {"destination is the table directory", move("$Q/.i1_dir/f", "$B"), "destination"},
      {"deletion outside the staging directory", move("$D/other", ""), "delete"},
      {"deletion of the table directory", move("$B", ""), "delete"},
      {"partition key ..", key("..", -1), "partition"},
      {"partition key a=1/../../x", key("a=1/../../x", -1), "partition"},
      {"partition key with NUL", key(std::string("a=1\0/x", 6), -1), "partition"},
      {"partition key /", key("/", -1), "partition"},
      {"partition key into the staging area", key(".orvex_insert_staging/x", -1), "staging"},
      {"unknown partition id", key("p=1/", 99), "Partition 99 not known in descriptor table"},
      {"overwrite replacing the table directory through a partition id", key("p=0/", 0),
       "holds the staging directory"},
      {"overwrite of the table directory with two entries",
       [](InsertFinalizerTest* t, InsertFinalizeContext* ctx) {
         // The empty key stands for the table directory itself, so a second entry contradicts it
         // in an OVERWRITE.
         t->AddPartition(ctx, "", -1);
         t->AddPartition(ctx, "p=1/", -1);
       },
       "partition entries"},
      {"table id outside 32 bits",
       [](InsertFinalizerTest*, InsertFinalizeContext* ctx) {
         // The smallest value above 32 unsigned bits. Cut to 32 bits it would read as 0, so the
         // check has to be made on the full value; the message must show it whole.
         ctx->params.__set_table_id(int64_t{1} << 32);
       },
       "INSERT target table not known in descriptor table: 4294967296"},
      {"unknown table id",
       [](InsertFinalizerTest*, InsertFinalizeContext* ctx) { ctx->params.__set_table_id(77); },
       "INSERT target table not known in descriptor table: 77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    MakeFile(base_ + "/old", "old");
    MakeFile(base_ + "/p=1/old", "old");
    // Partition 0 is located at the table directory, which lets a case name it under the key
    // "p=0/" and ask for an overwrite that would delete the staging area too.
    InsertFinalizeContext ctx = Context(true, {{0, "."}, {1, "p=1"}});
    // A valid move beside the bad report: if the finalization started any work before all checks
    // had passed, "f" would appear in the table.
    Stage(&ctx, "i1", "f", "f", "staged");
    c.mutate(this, &ctx);
    // Taken from the root, so that the neighbouring table and everything else outside base_ is
    // compared as well.
    Tree before = Snapshot();
    Status status = FinalizeInsert(ctx, Status::OK);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.error_part)) << status.GetErrorMsg();
    Tree expected;
    for (const auto& entry : before) {
      // Drops the query's staging directory and everything below it from the expected tree. The
      // trailing slash is cut off because the entry of the directory itself has none.
      if (entry.first.rfind(staging_.substr(0, staging_.size() - 1), 0) != 0) {
        expected.insert(entry);
      }
    }
    EXPECT_EQ(expected, Snapshot());
  }
  // A staging directory that is not the sinks' one is never deleted.
  TearDown();
  SetUp();
  MakeFile(base_ + "/data/f", "keep");
  InsertFinalizeContext ctx = Context(false, {});
  // A directory inside the table that holds real data. It must survive both a finalization that is
  // refused and the clean-up after a failed query, which also deletes by this setting.
  ctx.params.__set_staging_dir(base_ + "/data");
  Tree before = Snapshot();
  EXPECT_FALSE(FinalizeInsert(ctx, Status::OK).ok());
  EXPECT_FALSE(FinalizeInsert(ctx, Status("failed")).ok());
  EXPECT_EQ(before, Snapshot());
}

// Random staging trees finalized and compared with a model of the rules
// written apart from the code: the final tree, every staged file moved once,
// nothing outside the table touched.
TEST_F(InsertFinalizerTest, RandomTreesMatchTheModel) {
  std::mt19937 rng(72);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    TearDown();
    SetUp();
    const bool overwrite = rng() % 2 == 0;
    const bool inherit = rng() % 2 == 0;
    const bool partitioned = rng() % 4 != 0;
    // 0750 for the table directory makes inherited bits distinguishable from the umask's 0755.
    chmod(Local(base_).c_str(), inherit ? 0750 : 0755);
    // Existing partitions (with descriptors) and their files.
    std::map<int64_t, std::string> descriptors;
    std::vector<std::string> keys;
    if (partitioned) {
      // Each key has its own value of "a", as in "a=2/b=1/", so the keys are distinct and no two
      // partitions share a parent directory.
      for (int p = 0; p < 4; ++p) keys.push_back("a=" + std::to_string(p) + "/b=" +
                                                  std::to_string(rng() % 2) + "/");
    } else {
      keys.push_back("");
    }
    std::set<std::string> existing;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!partitioned || rng() % 2 == 0) {
        std::string dir = partitioned ? keys[i].substr(0, keys[i].size() - 1) : "";
        // A partition's id is its index in 'keys'; the lookup further down relies on that.
        descriptors[static_cast<int64_t>(i)] = dir;
        existing.insert(keys[i]);
        MakeDir(base_ + "/" + dir, 0755);
        // The bound is drawn anew on every pass, so a directory gets none, one or two old files.
        for (int f = 0; f < static_cast<int>(rng() % 3); ++f) {
          MakeFile(base_ + "/" + dir + "/old" + std::to_string(f), "old");
        }
        MakeFile(base_ + "/" + dir + "/_hidden", "h");
      }
    }
    if (!partitioned && descriptors.empty()) descriptors[0] = "";
    InsertFinalizeContext ctx = Context(overwrite, descriptors);
    ctx.inherit_permissions = inherit;
    // Model: the table tree afterwards, relative to base_.
    Tree model = Snapshot(base_);
    for (const std::string& k : keys) {
      // A skipped partition is not reported, so its old files must survive even an OVERWRITE.
      if (rng() % 5 == 0 && partitioned) continue;  // this partition got no rows
      const bool known = existing.count(k) != 0;
      int64_t id = known ? static_cast<int64_t>(std::find(keys.begin(), keys.end(), k) -
                                                 keys.begin())
                         : -1;
      if (!partitioned) id = 0;
      AddPartition(&ctx, k, id);
      std::string dir = k.empty() ? "" : "/" + k.substr(0, k.size() - 1);
      if (overwrite) {
        if (k.empty()) {
          for (auto it = model.begin(); it != model.end();) {
            const std::string& name = it->first;
            // Names begin with "/", so a second slash marks something deeper: "/old0" is at the
            // top level, "/sub/x" is not.
            bool top_level = name.find('/', 1) == std::string::npos;
            bool hidden = name[1] == '.' || name[1] == '_';
            if (top_level && !hidden && it->second[0] == 'f') {
              it = model.erase(it);
            } else {
              ++it;
            }
          }
        } else {
          for (auto it = model.begin(); it != model.end();) {
            // Everything below the partition goes, hidden files included. The slash after 'dir'
            // keeps the directory's own entry.
            if (it->first.rfind(dir + "/", 0) == 0) {
              it = model.erase(it);
            } else {
              ++it;
            }
          }
        }
      }
      // Directories from the top down: existing ones keep their bits, new
      // ones get 0755 or, inherited, the table directory's 0750.
      std::string running;
      size_t pos = 1;
      // For "/a=1/b=0" this visits "/a=1" and then "/a=1/b=0". For the unpartitioned table 'dir'
      // is empty and the loop does not run.
      while (pos < dir.size()) {
        size_t next = dir.find('/', pos);
        if (next == std::string::npos) next = dir.size();
        running += "/" + dir.substr(pos, next - pos);
        if (model.count(running) == 0) model[running] = inherit ? "d0750" : "d0755";
        pos = next + 1;
      }
      // With zero files the partition is still reported, and its directory is expected all the
      // same.
      int files = static_cast<int>(rng() % 4);
      for (int f = 0; f < files; ++f) {
        // Three temporary directories serve all partitions, so one of them may hold files of
        // several partitions, and two may hold files of the same one.
        std::string tmp = "i" + std::to_string(rng() % 3);
        std::string name = (k.empty() ? "" : k) + "x" + std::to_string(round) + "_" +
                           std::to_string(f) + "_data.0";
        std::string contents = "rows " + k + std::to_string(f);
        Stage(&ctx, tmp, name, name, contents);
        model["/" + name] = "f0644:" + contents;
      }
    }
    model[std::string("/.orvex_insert_staging")] = "d0755";
    // An existing directory replaced by OVERWRITE is a new one made by the
    // delete-then-create (umask bits), which inheritance leaves alone.
    if (overwrite) {
      for (const auto& entry : ctx.per_partition_status) {
        // The table directory is emptied and not replaced, and partitions that did not exist
        // before keep the bits given to them above.
        if (entry.first.empty() || existing.count(entry.first) == 0) continue;
        model["/" + entry.first.substr(0, entry.first.size() - 1)] = "d0755";
      }
    }
    // Without staged files nothing has made the staging area that the model expects to remain, so
    // it is made here.
    if (ctx.files_to_move.empty()) MakeDir(staging_);
    Tree outside = Snapshot(dir_ + "/other");
    Status status = FinalizeInsert(ctx, Status::OK);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    // Equality of the whole trees also shows that each staged file arrived once with its own
    // contents and that the query's staging directory is gone.
    EXPECT_EQ(model, Snapshot(base_));
    EXPECT_EQ(outside, Snapshot(dir_ + "/other"));
  }
}

}  // namespace
}  // namespace orvex
