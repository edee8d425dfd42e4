// Tree operations on files of catalog size: page 128, two indexes (DOS
// name, Macintosh name), 70-byte data parts. Insert, find, delete and a full
// walk at 1,000, 10,000 and 100,000 records. Second argument: 0 = the
// directory catalog's own hash kinds and names (byte sums: many names share
// a hash, so collision lists grow with the directory), 1 = keys whose first
// four bytes are a distinct mixed number, hashed by kind 4 (no collisions:
// the cost of the tree itself).
// Counters: tree levels, the hooks' peak of live bytes and the process's
// peak resident size. The files are made under TMPDIR (else /tmp).
// DeletingWalk: a walk deleting a tenth of the records, one at a time and
// gathered, at the three sizes with the catalog's hash kinds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "btree/internal.h"
#include "dos/dos.h"

namespace {

long g_live_bytes = 0, g_peak_bytes = 0;
void *bench_alloc(unsigned size, BTreeFile *) {
  auto *p = static_cast<unsigned *>(std::malloc(size + sizeof(unsigned) * 4));
  p[0] = size;
  g_live_bytes += size;
  if (g_live_bytes > g_peak_bytes) g_peak_bytes = g_live_bytes;
  return p + 4;
}
void bench_release(void *p, BTreeFile *) {
  auto *q = static_cast<unsigned *>(p) - 4;
  g_live_bytes -= q[0];
  std::free(q);
}
const BtAllocHooks kHooks{bench_alloc, bench_release};

std::string g_dir;
void setup_once() {
  if (!g_dir.empty()) return;
  const char *base = std::getenv("TMPDIR");  // /dev/shm for a tmpfs
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/btbench.XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  g_dir = tmpl;
  fs_reset();
  if (fs_map_drive(2, g_dir.c_str()) != 0 || fs_start_at(2, "") != 0) {
    std::fprintf(stderr, "cannot map %s as C: (DOS error %u)\n", g_dir.c_str(), fs_last_error);
    std::abort();
  }
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
}

// DOS name and Macintosh name of record i, each with its NUL.
std::string sname(long i) {
  char b[13] = "AAAAAAAA.TXT";
  for (int k = 7; k >= 0 && i > 0; --k, i /= 26) b[k] = static_cast<char>('A' + i % 26);
  return std::string(b, 13);
}
std::string lname(long i) {
  char b[64];
  std::snprintf(b, sizeof b, "Macintosh file number %ld", i);
  return std::string(b, std::strlen(b) + 1);
}

uint32_t mix(uint32_t x) {  // a bijection of 32-bit values
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  return x ^ (x >> 16);
}
std::string spread(uint32_t h, const std::string &name) {
  return std::string(reinterpret_cast<const char *>(&h), 4) + name;
}

BtRecord *make(BTreeFile *f, long i) {
  std::string a = sname(i), b = lname(i);
  if (f->indexes[0].primary_hash == BT_HASH_WORD32) {
    a = spread(mix(static_cast<uint32_t>(i)), a);
    b = spread(mix(static_cast<uint32_t>(i) ^ 0x55555555U), b);
  }
  uint8_t data[70] = {2};
  BtRecord *r = bt_record_new(f, data, 70, static_cast<int>(a.size() + b.size()));
  bt_record_add_key(f, r, a.data(), static_cast<int>(a.size()));
  bt_record_add_key(f, r, b.data(), static_cast<int>(b.size()));
  return r;
}
void insert(BTreeFile *f, long i) {
  BtRecord *r = make(f, i);
  int rc = bt_insert(f, r);
  if (rc != BT_OK) {
    std::fprintf(stderr, "insert of record %ld failed: %d\n", i, rc);
    std::abort();
  }
  bt_release(f, r);
}
void remove(BTreeFile *f, long i) {
  BtRecord *r = make(f, i);
  if (bt_delete(f, r) != BT_OK) std::abort();
  bt_release(f, r);
}

std::string file_name(long records, long family) {
  // An 8.3 name: B<digits of the size>F<family>.
  return "B" + std::to_string(std::to_string(records).size()) + "F" + std::to_string(family) + ".DBE";
}

// One open file per size and family, built on first use and kept.
BTreeFile *file_of(long records, long family) {
  static std::map<std::pair<long, long>, BTreeFile *> files;
  auto it = files.find({records, family});
  if (it != files.end()) return it->second;
  setup_once();
  const int16_t catalog[] = {1, 2, 5, 2}, by_word[] = {4, 1, 4, 1};
  const int16_t catalog_compares[] = {2, 3}, by_word_compares[] = {0, 0};
  const std::string name = file_name(records, family);
  BTreeFile *f = nullptr;
  if (bt_create(&f, name.c_str(), &kHooks, 2, 128, 86, 1, 1, family ? by_word : catalog,
                family ? by_word_compares : catalog_compares) != BT_OK)
    std::abort();
  for (long i = 0; i < records; ++i) insert(f, i);
  bt_flush(f);
  files[{records, family}] = f;
  return f;
}
BTreeFile *file_of(const benchmark::State &state) {
  return file_of(state.range(0), state.range(1));
}

void counters(benchmark::State &state, BTreeFile *f) {
  uint8_t *root = nullptr;
  if (bt_node_read(f, f->indexes[0].root, 0, &root) == BT_OK) {
    state.counters["levels"] = bt_node_level(root);
    bt_release(f, root);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kb"] = static_cast<double>(usage.ru_maxrss);
  state.counters["hook_peak_bytes"] = static_cast<double>(g_peak_bytes);
}

constexpr long kBatch = 512;

// New records (not yet in the file); every batch is deleted again untimed,
// so the file keeps its size.
void BM_Insert(benchmark::State &state) {
  BTreeFile *f = file_of(state);
  long next = 10000000, batch = 0;
  for (auto _ : state) {
    insert(f, next + batch++);
    if (batch == kBatch) {
      state.PauseTiming();
      for (long i = 0; i < batch; ++i) remove(f, next + i);
      batch = 0;
      state.ResumeTiming();
    }
  }
  for (long i = 0; i < batch; ++i) remove(f, next + i);
  state.SetItemsProcessed(state.iterations());
  counters(state, f);
}

void BM_Find(benchmark::State &state) {
  BTreeFile *f = file_of(state);
  std::mt19937 rng(1);
  int index = 0;
  for (auto _ : state) {
    long i = static_cast<long>(rng() % static_cast<unsigned>(state.range(0)));
    std::string key = index == 0 ? sname(i) : lname(i);
    if (state.range(1) == 1)
      key = spread(mix(static_cast<uint32_t>(i) ^ (index ? 0x55555555U : 0)), key);
    BtRecord *r = nullptr;
    if (bt_find(f, index, key.data(), static_cast<int>(key.size()), &r) != BT_OK) std::abort();
    bt_release(f, r);
    index ^= 1;
  }
  state.SetItemsProcessed(state.iterations());
  counters(state, f);
}

// Deletes records put in untimed a batch at a time.
void BM_Delete(benchmark::State &state) {
  BTreeFile *f = file_of(state);
  long next = 20000000, batch = kBatch;
  for (auto _ : state) {
    if (batch == kBatch) {
      state.PauseTiming();
      for (long i = 0; i < kBatch; ++i) insert(f, next + i);
      batch = 0;
      state.ResumeTiming();
    }
    remove(f, next + batch++);
  }
  for (; batch < kBatch; ++batch) remove(f, next + batch);
  state.SetItemsProcessed(state.iterations());
  counters(state, f);
}

void BM_Walk(benchmark::State &state) {
  BTreeFile *f = file_of(state);
  for (auto _ : state) {
    int rc = bt_walk(
        f, 0,
        [](BTreeFile *, BtRecord *, int, int *action, int, int) {
          *action = BT_WALK_KEEP;
          return 0;
        },
        0, 0);
    if (rc != 0) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  counters(state, f);
}

// A walk of index 0 that deletes every tenth record, then its commit, on a
// fresh copy of the catalog-kinds file each time; second argument 0 =
// bt_walk (one deletion at a time), 1 = bt_walk_gathering (the deletions
// inside one collision list together). Items: the records deleted, so the
// time per item is the cost per deleted record.
void BM_DeletingWalk(benchmark::State &state) {
  const long records = state.range(0);
  const bool gathering = state.range(1) != 0;
  file_of(records, 0);  // built and committed
  const std::string from = g_dir + "/" + file_name(records, 0), to = g_dir + "/WALK.DBE";
  long deleted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    BTreeFile *f = nullptr;
    int32_t user_value = 0;
    if (ec || bt_open(&f, "WALK.DBE", &user_value, 1, &kHooks) != BT_OK) std::abort();
    state.ResumeTiming();
    static long seen, dropped;
    seen = dropped = 0;
    BtWalkFn every_tenth = [](BTreeFile *, BtRecord *, int, int *action, int, int) {
      const bool drop = ++seen % 10 == 0;
      dropped += drop ? 1 : 0;
      *action = drop ? BT_WALK_DELETE : BT_WALK_KEEP;
      return 0;
    };
    if ((gathering ? bt_walk_gathering(f, 0, every_tenth, 0, 0) : bt_walk(f, 0, every_tenth, 0, 0)) != 0 ||
        bt_flush(f) != BT_OK)
      std::abort();
    deleted += dropped;
    state.PauseTiming();
    bt_close(f);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(deleted);
}

void sizes(benchmark::internal::Benchmark *b) {
  for (long family : {1, 0})
    for (long records : {1000, 10000, 100000}) b->Args({records, family});
}

BENCHMARK(BM_Insert)->Apply(sizes);
BENCHMARK(BM_Find)->Apply(sizes);
BENCHMARK(BM_Delete)->Apply(sizes);
BENCHMARK(BM_Walk)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeletingWalk)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
