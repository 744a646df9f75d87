// Internal helpers of the page layer: script shapes, handle adoption and
// error-text tests.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "src/browser/cdp/page/page_impl.hpp"

namespace korvana::browser::cdp::detail {

// `source` is a function ("function ...", "async ...", "(a) => ...",
// "a => ...") rather than an expression.
bool is_function_source(const std::string& source);

// A node RemoteObject of the utility world as a main-world handle (absent
// for null); the utility object is released.
std::optional<ElementHandle> adopt_main(const std::shared_ptr<PageImpl>& page,
                                        const std::string& frame_id, const Json& remote,
                                        Deadline d, const CancelToken& cancel);
std::vector<ElementHandle> adopt_array(const std::shared_ptr<PageImpl>& page,
                                       const std::string& frame_id, const Json& remote,
                                       Deadline d, const CancelToken& cancel);
// An element object re-resolved in another world of its frame.
std::string adopt_object(const std::shared_ptr<Session>& s, const std::string& object_id,
                         int64_t context_id, Deadline d, const CancelToken& cancel);

// The text names an element or frame that left the document.
bool is_detached_error(const std::string& what);

}  // namespace korvana::browser::cdp::detail
