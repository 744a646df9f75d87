// The reader's MIME command: the shape is checked again, placing each leaf
// part, then the mail module's parser (src/core/mime_leaves.hpp, opened for
// this command only) reads those parts one by one and hands back each,
// answered with its type, charset, name parameters (as written, with their
// charset; the program decodes them) and payload without its transfer
// encoding.
#include <dlfcn.h>

#include <new>
#include <stdexcept>
#include <vector>

#include "src/core/mime_leaves.hpp"
#include "src/core/mime_shape.hpp"
#include "src/core/reader_process.hpp"
#include "src/reader/reader_commands.hpp"

namespace korvana::reader {
namespace {

constexpr const char* kMimeModuleName = "ai-korvana-mail.so";

core::MimeLeavesFn mime_reader_parser() {
  const auto module = core::find_beside_program(kMimeModuleName);
  if (module.empty()) throw std::runtime_error(std::string(kMimeModuleName) + " not found");
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    throw std::runtime_error(std::string("cannot load ") + kMimeModuleName + ": " + ::dlerror());
  auto parse = reinterpret_cast<core::MimeLeavesFn>(::dlsym(handle, core::kMimeLeavesEntry));
  if (!parse) throw std::runtime_error(std::string(kMimeModuleName) + " has no MIME parser");
  return parse;
}

void mime_reader_leaf(void* ctx, const char* const* fields, const size_t* sizes) {
  auto& out = *static_cast<std::string*>(ctx);
  for (size_t i = 0; i < core::kMimeLeafFields; ++i)
    core::put_frame(out, std::string_view(fields[i], sizes[i]));
}

}  // namespace

int mime_command(const std::vector<std::string>& args, const std::string& input, std::string& out) {
  std::vector<core::MimeLeafSpan> leaves;
  core::MimeShape shape =
      core::mime_shape(input, std::stoi(args.at(1)), std::stoi(args.at(2)), &leaves);
  if (!shape.within) return refuse(out, shape.refusal);
  std::vector<size_t> spans;
  spans.reserve(2 * leaves.size());
  for (const auto& l : leaves) {
    spans.push_back(l.begin);
    spans.push_back(l.end);
  }
  char error[512] = {0};
  const int rc = mime_reader_parser()(input.data(), input.size(), spans.data(), leaves.size(),
                                      mime_reader_leaf, &out, error, sizeof error);
  if (rc == 2) throw std::bad_alloc();
  if (rc != 0) throw std::runtime_error(error);
  return 0;
}

}  // namespace korvana::reader
