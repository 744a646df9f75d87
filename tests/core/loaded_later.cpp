// A library the start-up pages tests open after start-up, as the program
// opens its crypto and HTTP client libraries on first use: code, constants,
// constants the loader relocates, and data written and only read.
#include <cstddef>

namespace {
// Constants over several pages: page i of the table holds i + 1.
constexpr size_t kPage = 4096;
constexpr size_t kPages = 6;
struct Table {
  unsigned char bytes[kPages * kPage];
};
constexpr Table make_table() {
  Table t{};
  for (size_t i = 0; i < sizeof t.bytes; ++i) t.bytes[i] = static_cast<unsigned char>(i / kPage + 1);
  return t;
}
constexpr Table kTable = make_table();
}  // namespace

extern "C" {
// Pointers the loader writes at load time, then made read-only.
const char* const loaded_later_names[] = {"north", "south", "east", "west"};
int loaded_later_counter = 7;
unsigned char loaded_later_read_only_so_far[3 * kPage] = {1, 2, 3};

// The sum of the constants, read a page at a time.
__attribute__((visibility("default"))) unsigned long loaded_later_sum() {
  unsigned long sum = 0;
  for (size_t i = 0; i < sizeof kTable.bytes; i += 97) sum += kTable.bytes[i];
  for (size_t i = 0; i < sizeof loaded_later_read_only_so_far; i += kPage)
    sum += loaded_later_read_only_so_far[i];
  return sum;
}

__attribute__((visibility("default"))) const char* loaded_later_name(int i) {
  ++loaded_later_counter;
  return loaded_later_names[i & 3];
}

__attribute__((visibility("default"))) int loaded_later_count() { return loaded_later_counter; }
}
