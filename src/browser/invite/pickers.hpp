// The invitation dialog's date and time pickers. The site's form binding
// takes a date or time only through its own widgets (a value set by script
// is reported missing), so the calendar cell and the hour and minute items
// are clicked inside the page. Waits here are fixed, through the Pacer.
// Runs inside an open invitation dialog under the caller's page lock.
//
//   fill_date_time(dp, "2026-12-20", "14:00", "15:00");
//   DateTimeReadBack got = read_back_date_time(dp);
#pragma once
#include <optional>
#include <string>

#include "src/browser/invite/dialog_page.hpp"

namespace korvana::browser::invite {

// Picks the date ("YYYY-MM-DD") in the calendar, then the start and end
// ("HH:MM"; empty leaves that field alone). A date that cannot be picked
// (any failure, a malformed date included) is logged and the times are
// still filled. Throws only when the time fields cannot be counted.
void fill_date_time(const DialogPage& dp, const std::string& date_str, const std::string& start,
                    const std::string& end);

// One time field (0 start, 1 end): up to three attempts of open, hour,
// minute, close, each checked by a non-empty field value. Answers whether
// the field holds a value; a dialog without that field answers false
// (logged). Throws only when the time fields cannot be counted.
bool fill_time_input(const DialogPage& dp, int idx, const std::string& hh_mm);

// What the dialog's date and time fields show now; `time_fields` is how
// many time fields the dialog has.
struct DateTimeReadBack {
  std::string date;
  std::string start;
  std::string end;
  int time_fields = 0;
};
DateTimeReadBack read_back_date_time(const DialogPage& dp);

// Compares the fields with the request: the date's numbers (year, month,
// day; or month and day when the field shows no year) and each time field
// the dialog has (both, or only the start where there is one) as hour and
// minute. Answers the mismatch description, absent when all agree.
std::optional<std::string> date_time_mismatch(const DateTimeReadBack& got,
                                              const std::string& date_str, const std::string& start,
                                              const std::string& end);

}  // namespace korvana::browser::invite
