// Text from the store made fit for a terminal, and the parts of a line the tables share.
#ifndef OSTRIVANE_CLI_TERMINAL_TEXT_H_
#define OSTRIVANE_CLI_TERMINAL_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

namespace ostrivane::cli {

// `text` (valid UTF-8) with every control character replaced, so that a stored title or
// conversation cannot move the cursor, recolour or retitle the terminal: on one line, line
// breaks and tabs become spaces; else they stay. Any other C0 or C1 control and DEL becomes
// U+FFFD, except carriage returns, which are dropped from text kept on several lines
// (CR LF line ends). O(bytes).
std::string printable(std::string_view text, bool one_line);

// `passage` as printable() makes it on one line, each whole occurrence of each of `terms` set in
// bold (ANSI SGR 1, ended by SGR 22) when `bold`. An occurrence is whole unless a letter or digit
// of ASCII continues the term's ASCII letter or digit on either side; overlapping occurrences
// make one bold stretch. O(bytes × terms) plus the sort of the occurrences.
std::string highlighted(std::string_view passage, const std::vector<std::string>& terms, bool bold);

// The columns `text` (valid UTF-8) takes on a terminal: two for each East Asian Wide or Fullwidth
// character (CJK, most emoji), none for a combining or enclosing mark or a format character such
// as a zero-width joiner (the soft hyphen excepted), one for any other. O(bytes).
std::size_t display_width(std::string_view text);

// `text` (valid UTF-8) cut to at most `width` columns as display_width() counts them, its last
// column "…" when cut, then padded with spaces to `width` columns. A cut never parts a character
// from the marks that follow it, nor splits a wide character: a column it leaves is padded.
// O(bytes).
std::string column(std::string_view text, std::size_t width);

// The UTC date ("2023-11-14") and date and time ("2023-11-14 22:13 UTC") of `timestamp`, seconds
// since the Unix epoch.
std::string utc_date(double timestamp);
std::string utc_date_time(double timestamp);

}  // namespace ostrivane::cli

#endif  // OSTRIVANE_CLI_TERMINAL_TEXT_H_
