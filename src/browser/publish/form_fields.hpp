// Building blocks of the site's job form: the publishing selectors, the
// job-list and job-form frames, entering an empty form from any page,
// human-paced typing and pasting, the recruitment-type tabs, dropdowns and
// the two salary control styles.
//
// Contract: the caller holds the account's page; nothing here opens a tab.
// Every operation except the first navigation of enter_publish_form catches
// its own page failures, logs them with the "[publish]" tag and answers
// false, nothing or a reason. Pauses go through the scope's Pacer (tests
// inject one that does not sleep).
//
//   FormScope f{page, *enter_publish_form(page, pacer), &pacer};
//   fill_text(f, sel("job_name_input"), "Java开发", "职位名称");
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/browser/cdp/page/page.hpp"
#include "src/browser/rpa/pacing.hpp"
#include "src/core/cancel.hpp"

namespace korvana::browser::publish {

// The page, the job form's frame and the pacing of one publication.
struct FormScope {
  cdp::Page page;
  cdp::Frame form;
  Pacer* pacer = nullptr;
  core::CancelToken cancel = core::CancelToken::none();

  void pause(double a, double b) const { pacer->human_sleep(a, b, cancel); }
};

// The deadline of one browser call of the form, `ms` milliseconds from now.
inline core::Deadline publish_within(int ms) { return core::Deadline::after(std::chrono::milliseconds(ms)); }

// The job_publish section: a text key ("list_page_url", "form.job_name_input",
// ...); empty when absent or not text.
std::string publish_selector(const std::string& key);
// A list key with its built-in list when absent or empty.
std::vector<std::string> publish_selector_list(const std::string& key);

// A text as a quoted selector argument ("a\"b"), safe inside :has-text().
std::string selector_text_arg(const std::string& text);

// The page's frames that answer a script: a frame of the previous document
// may linger in the page's list without a live document.
std::vector<cdp::Frame> live_frames(const cdp::Page& page);

bool url_has_any(const std::string& url, const std::vector<std::string>& patterns);

// The first frame whose address contains a pattern, else (with a probe) the
// first real frame the probe accepts.
std::optional<cdp::Frame> find_form_iframe(const cdp::Page& page, const std::string& role,
                                           const std::vector<std::string>& patterns,
                                           const std::function<bool(const cdp::Frame&)>& probe = {});

// Navigates to the job list, clicks "发布职位", drops a leftover draft and
// answers the form frame; nothing when a frame or the button is missing. A
// failed first navigation throws.
std::optional<cdp::Frame> enter_publish_form(const cdp::Page& page, Pacer& pacer,
                                             const core::CancelToken& cancel = core::CancelToken::none());

bool fill_text(const FormScope& f, const std::string& selector, const std::string& value,
               const std::string& label);
bool fill_textarea_long(const FormScope& f, const std::string& selector, const std::string& value,
                        const std::string& label);
bool click_recruitment_type(const FormScope& f, const std::string& tab);
void close_open_dropdowns(const FormScope& f);
bool select_dropdown(const FormScope& f, const std::string& selector, const std::string& target,
                     const std::string& label, int index = 0);
std::string read_dropdown_value(const FormScope& f, const std::string& selector, int index = 0);

// (ok, reason); reasons are fixed texts reported inside the salary error.
std::pair<bool, std::string> select_salary_v2(const FormScope& f, std::optional<long long> low,
                                              std::optional<long long> high);
std::pair<bool, std::string> select_salary_inline(const FormScope& f, std::optional<long long> low,
                                                  std::optional<long long> high);
// Opens the salary dialog and logs its structure; never throws.
void dump_salary_area(const FormScope& f);

// Picks `target` in one salary scope (or the whole dialog's options).
bool pick_salary_option(const FormScope& f, const cdp::Locator& scope, const cdp::Locator& dialog,
                        const std::string& target, const std::string& label);

inline constexpr const char* kSalaryInlineSelector =
    ".publish-edit-form-row:has(.publish-title:has-text('薪资')) .ui-select";

}  // namespace korvana::browser::publish
