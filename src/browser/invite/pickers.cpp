/*
 * Drives the calendar and the hour and minute lists of an open invitation dialog by clicks inside
 * the page, then reads the fields back and compares them with the request. Filling is best effort:
 * a date failure is logged, and fill_date_time does not pass on what fill_time_input answers. A
 * caller therefore has to follow it with read_back_date_time and date_time_mismatch to learn
 * whether the requested values took. Nothing is kept between calls; the state lives in the page's
 * own fields.
 */
#include "src/browser/invite/pickers.hpp"

#include <fmt/format.h>

#include <vector>

#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::browser::invite {

namespace {

auto picker_log() { return core::logger("src.browser.invite.pickers"); }

constexpr const char* kDateInputSel = ".interview-invite-dialog-ui .datepicker-wrap input.input";
// This matches the start and the end field alike; document order tells them apart, index 0 being
// the start and 1 the end.
constexpr const char* kTimeInputSel = ".interview-invite-dialog-ui input.time-select";

// Used both to search the calendar header and as the exact text of the month cell to click, so the
// spelling must equal the widget's.
const char* const kPickerMonthNames[] = {"一月", "二月", "三月", "四月", "五月",   "六月",
                                         "七月", "八月", "九月", "十月", "十一月", "十二月"};

// Scrolls the n-th match of the selector to the middle, focuses and clicks
// it in the page.
constexpr const char* kPickerOpenFieldJs = R"JS(({sel, idx}) => {
  const el = document.querySelectorAll(sel)[idx];
  if (!el) return false;
  el.scrollIntoView({block: 'center', inline: 'center'});
  el.focus();
  el.click();
  return true;
})JS";

// Accepts a day cell that merely exists in the document as well as a visible calendar. The
// stricter check below demands visibility, because it decides whether something is left to close.
constexpr const char* kPickerCalendarOpenJs = R"JS(() => {
  const cal = document.querySelector('.datepicker-wrap.ui-date-picker-v2');
  const shown = !!cal && cal.offsetParent !== null;
  return shown || !!document.querySelector('.datepicker-wrap .cell.day');
})JS";

constexpr const char* kPickerCalendarShownJs = R"JS(() => {
  const cal = document.querySelector('.datepicker-wrap.ui-date-picker-v2');
  return !!cal && cal.offsetParent !== null;
})JS";

// An absent header gives an empty string, which makes fill_date_time stay in the month already
// shown.
constexpr const char* kPickerHeaderJs = R"JS(() => {
  const h = document.querySelector('.day-month-btn');
  return h ? (h.textContent || '').trim() : '';
})JS";

constexpr const char* kPickerClickHeaderJs = R"JS(() => {
  const h = document.querySelector('.day-month-btn');
  if (!h) return false;
  h.click();
  return true;
})JS";

// The first cell of `sel` whose trimmed text is `text` and whose class has
// no "disabled"; clicked in the page.
constexpr const char* kPickerClickCellJs = R"JS(({sel, text}) => {
  for (const c of document.querySelectorAll(sel)) {
    if (String(c.className || '').includes('disabled')) continue;
    if ((c.textContent || '').trim() !== text) continue;
    c.click();
    return true;
  }
  return false;
})JS";

// List 0 holds the hours and list 1 the minutes. The text must match exactly, so "9" does not find
// an item labelled "09".
constexpr const char* kPickerClickListItemJs = R"JS(({list, text}) => {
  const ul = document.querySelectorAll('.time-select-container .time-select-ul')[list];
  if (!ul) return false;
  for (const li of ul.querySelectorAll('li')) {
    if (String(li.className || '').includes('disabled')) continue;
    if ((li.textContent || '').trim() !== text) continue;
    li.click();
    return true;
  }
  return false;
})JS";

constexpr const char* kPickerTimeListPresentJs =
    "() => !!document.querySelector('.time-select-container .time-select-ul')";

constexpr const char* kPickerClickBodyJs = R"JS(() => {
  const b = document.querySelector('.interview-invite-dialog-ui .boss-dialog__body');
  if (!b) return false;
  b.click();
  return true;
})JS";

constexpr const char* kPickerCountTimeJs = "(sel) => document.querySelectorAll(sel).length";

constexpr const char* kPickerValueJs = R"JS(({sel, idx}) => {
  const el = document.querySelectorAll(sel)[idx];
  return el ? String(el.value || '').trim() : '';
})JS";

// `times` has one entry per time field in document order, empty ones included, so its length is
// also the number of fields.
constexpr const char* kPickerReadBackJs = R"JS(({dateSel, timeSel}) => {
  const d = document.querySelector(dateSel);
  const t = Array.from(document.querySelectorAll(timeSel));
  return {date: d ? String(d.value || '').trim() : '',
          times: t.map(e => String(e.value || '').trim())};
})JS";

// Forced click on the n-th match of a selector (2 s); failures logged.
void picker_force_click(const DialogPage& dp, const std::string& sel, int idx) {
  try {
    auto all = dp.page.main_frame().query_selector_all(
        sel, core::Deadline::after(std::chrono::seconds(2)), dp.cancel);
    // Thrown inside the try on purpose: an index beyond the matches ends in the same warning as a
    // failed click, and the caller carries on.
    if (idx >= static_cast<int>(all.size())) throw std::runtime_error("未找到元素：" + sel);
    dp.force_click(all[idx], 2);
  } catch (const std::exception& e) {
    picker_log()->warn("[invite] 强制点击 {}[{}] 失败: {}", sel, idx, e.what());
  }
}

// The header names the month: "一月" inside "十一月" is another month.
bool picker_header_has_month(const std::string& header, const std::string& month) {
  // Checks every occurrence, looking at the three bytes before it, the UTF-8 length of 十. In
  // "2026年十一月" the match for 一月 is preceded by 十 and rejected, while 十一月 itself is preceded by 年
  // and accepted.
  for (size_t p = header.find(month); p != std::string::npos; p = header.find(month, p + 1)) {
    bool after_ten = p >= 3 && header.compare(p - 3, 3, "十") == 0;
    if (!after_ten || month.rfind("十", 0) == 0) return true;
  }
  return false;
}

// The numbers in a text, in order.
std::vector<long long> picker_numbers(const std::string& s) {
  std::vector<long long> out;
  std::string cur;
  // The added space ends a number that stands last in the text; without it the day in "2026-12-20"
  // would be lost.
  for (char c : s + " ") {
    if (c >= '0' && c <= '9') {
      cur.push_back(c);
    } else if (!cur.empty()) {
      // Cutting at 12 digits keeps std::stoll from overflowing and throwing on a long digit run.
      // Leading zeros vanish here, so "09" and "9" compare equal.
      out.push_back(std::stoll(cur.substr(0, 12)));
      cur.clear();
    }
  }
  return out;
}

// The field may show more than hour and minute, so "14:00:00" equals "14:00", but the request must
// hold exactly two numbers.
bool picker_time_equal(const std::string& got, const std::string& want) {
  auto g = picker_numbers(got), w = picker_numbers(want);
  return g.size() >= 2 && w.size() == 2 && g[0] == w[0] && g[1] == w[1];
}

}  // namespace

void fill_date_time(const DialogPage& dp, const std::string& date_str, const std::string& start,
                    const std::string& end) {
  try {
    auto parts = core::split(date_str, "-");
    long long y = 0, m = 0, d = 0;
    if (parts.size() == 3) {
      // Unparsable parts become 0 and fail the range check below, which also keeps m - 1 within
      // the month name table. The throw is caught at the end of this block, so a bad date costs
      // only the date.
      y = core::parse_int(parts[0]).value_or(0);
      m = core::parse_int(parts[1]).value_or(0);
      d = core::parse_int(parts[2]).value_or(0);
    }
    if (y <= 0 || m < 1 || m > 12 || d < 1 || d > 31)
      throw std::invalid_argument("日期格式应为 YYYY-MM-DD: '" + date_str + "'");
    const std::string month_name = kPickerMonthNames[m - 1];

    dp.eval(kPickerOpenFieldJs, Json::array({{{"sel", kDateInputSel}, {"idx", 0}}}), "date_open");
    // The fixed wait gives the widget time to appear before it is checked. If the script click did
    // not open it, a forced click is the second try.
    dp.wait(0.6);
    if (dp.eval(kPickerCalendarOpenJs, Json::array(), "date_calendar_open") != true) {
      picker_force_click(dp, kDateInputSel, 0);
      dp.wait(0.6);
    }
    Json header = dp.eval(kPickerHeaderJs, Json::array(), "date_header");
    std::string head = header.is_string() ? header.get<std::string>() : "";
    // Example: for 2026-12-20 and the header "2026年十一月" the year matches but 十二月 is not found, so
    // the month grid is opened and 十二月 clicked. When both match, the grid is left alone.
    if (!head.empty() && (head.find(std::to_string(y) + "年") == std::string::npos ||
                          !picker_header_has_month(head, month_name))) {
      dp.eval(kPickerClickHeaderJs, Json::array(), "date_month_grid");
      dp.wait(0.6);
      dp.eval(kPickerClickCellJs,
              Json::array({{{"sel", ".datepicker-wrap .cell"}, {"text", month_name}}}),
              "date_month_cell");
      dp.wait(0.6);
    }
    // The day is compared without a leading zero: "2026-12-05" looks for a cell reading "5".
    Json day =
        dp.eval(kPickerClickCellJs,
                Json::array({{{"sel", ".datepicker-wrap .cell.day"}, {"text", std::to_string(d)}}}),
                "date_day_cell");
    if (day != true) picker_log()->warn("[invite] datepicker 找不到 day={} 的 cell", d);
    dp.wait(0.4);
    // The body click is made only while the calendar is still visible, since choosing a day may
    // already have closed it.
    if (dp.eval(kPickerCalendarShownJs, Json::array(), "date_calendar_shown") == true) {
      dp.eval(kPickerClickBodyJs, Json::array(), "date_close");
    }
    dp.wait(0.3);
  } catch (const std::exception& e) {
    picker_log()->warn("[invite] 日期填充异常: {}", e.what());
  }
  // Outside the try above, so the times are filled even after a date failure, and an exception
  // from counting the time fields reaches the caller.
  if (!start.empty()) {
    fill_time_input(dp, 0, start);
    dp.wait(0.3);
  }
  if (!end.empty()) {
    fill_time_input(dp, 1, end);
    dp.wait(0.3);
  }
}

bool fill_time_input(const DialogPage& dp, int idx, const std::string& hh_mm) {
  Json count = dp.eval(kPickerCountTimeJs, Json::array({kTimeInputSel}), "time_count");
  // With a single time field the count is 1, so index 0 goes on and index 1 is skipped. That is an
  // expected dialog layout, hence info and not a warning.
  if (!count.is_number_integer() || count.get<int>() <= idx) {
    picker_log()->info("[invite] time-select[{}] 不存在（BOSS 新版可能只 1 个时间字段），skip",
                       idx);
    return false;
  }
  // Without a colon the whole text becomes the hour and the minute stays empty.
  auto colon = hh_mm.find(':');
  std::string hour = hh_mm.substr(0, colon);
  std::string minute = colon == std::string::npos ? "" : hh_mm.substr(colon + 1);
  Json at = Json::array({{{"sel", kTimeInputSel}, {"idx", idx}}});
  // The results of the hour and minute clicks are not looked at; each attempt is judged by the
  // field after the picker has been closed. An exception uses up its attempt and the next one
  // starts from opening the field again.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    try {
      dp.eval(kPickerOpenFieldJs, at, "time_open");
      dp.wait(0.6);
      if (dp.eval(kPickerTimeListPresentJs, Json::array(), "time_list_present") != true) {
        picker_force_click(dp, kTimeInputSel, idx);
        dp.wait(0.6);
      }
      dp.eval(kPickerClickListItemJs, Json::array({{{"list", 0}, {"text", hour}}}), "time_hour");
      dp.wait(0.4);
      dp.eval(kPickerClickListItemJs, Json::array({{{"list", 1}, {"text", minute}}}),
              "time_minute");
      dp.wait(0.3);
      dp.eval(kPickerClickBodyJs, Json::array(), "time_close");
      dp.wait(0.3);
      Json v = dp.eval(kPickerValueJs, at, "time_value");
      std::string value = v.is_string() ? v.get<std::string>() : "";
      picker_log()->info("[invite] 时间[{}] 尝试{}: {} hour={} minute={} → input.value='{}'", idx,
                         attempt, hh_mm, hour, minute, value);
      // Any non-empty value ends the loop, even one the field held before. Whether it is the
      // requested time is for date_time_mismatch to tell.
      if (!value.empty()) return true;
      dp.wait(0.5);
    } catch (const std::exception& e) {
      picker_log()->warn("[invite] 时间[{}] 尝试{} 异常: {}", idx, attempt, e.what());
      dp.wait(0.5);
    }
  }
  picker_log()->warn("[invite] 时间[{}] 3 次重试后 input 仍空(BOSS picker 可能又改版,需人工)", idx);
  return false;
}

DateTimeReadBack read_back_date_time(const DialogPage& dp) {
  // One script reads all the fields together, so the values belong to the same moment. Fields the
  // dialog lacks leave their strings empty.
  Json j = dp.eval(kPickerReadBackJs,
                   Json::array({{{"dateSel", kDateInputSel}, {"timeSel", kTimeInputSel}}}),
                   "date_time_read_back");
  DateTimeReadBack r;
  r.date = json_str(j, "date");
  if (j.is_object() && j.contains("times") && j["times"].is_array()) {
    const Json& t = j["times"];
    r.time_fields = static_cast<int>(t.size());
    if (t.size() > 0 && t[0].is_string()) r.start = t[0].get<std::string>();
    if (t.size() > 1 && t[1].is_string()) r.end = t[1].get<std::string>();
  }
  return r;
}

std::optional<std::string> date_time_mismatch(const DateTimeReadBack& got,
                                              const std::string& date_str, const std::string& start,
                                              const std::string& end) {
  auto want = picker_numbers(date_str);
  auto have = picker_numbers(got.date);
  // For 2026-12-20 the field may read "2026-12-20" or "12-20"; "2027-12-20" fails on the year. A
  // request without exactly three numbers can't match.
  bool date_ok =
      want.size() == 3 && ((have.size() == 3 && have == want) ||
                           (have.size() == 2 && have[0] == want[1] && have[1] == want[2]));
  // A requested start must read back from the first time field: a dialog
  // without one would go out with no time at all.
  bool start_ok = start.empty() || (got.time_fields >= 1 && picker_time_equal(got.start, start));
  // An end time is not compared when the dialog has fewer than two time fields, because it has
  // nowhere to show one.
  bool end_ok = got.time_fields < 2 || end.empty() || picker_time_equal(got.end, end);
  // An empty optional means agreement; a returned text means the dialog differs from the request.
  if (date_ok && start_ok && end_ok) return std::nullopt;
  std::string msg = fmt::format("日期='{}'", got.date);
  if (got.time_fields >= 1) msg += fmt::format(" 开始='{}'", got.start);
  if (got.time_fields < 1 && !start.empty()) msg += " 弹窗里没有时间字段";
  if (got.time_fields >= 2) msg += fmt::format(" 结束='{}'", got.end);
  msg += fmt::format("，应为 {} {}", date_str, start);
  if (got.time_fields >= 2 && !end.empty()) msg += "-" + end;
  return msg;
}

}  // namespace korvana::browser::invite
