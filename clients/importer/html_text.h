// The text of an HTML fragment as a reader of the page sees it, for the responses a Google Takeout
// keeps as HTML.
#ifndef OSTRIVANE_IMPORTER_HTML_TEXT_H_
#define OSTRIVANE_IMPORTER_HTML_TEXT_H_

#include <string>
#include <string_view>

namespace ostrivane::importer {

// The text of `html`: tags left out, character references decoded (the common named ones and
// every numeric one; a reference to no character, a surrogate or 0 reads as U+FFFD, an unknown
// name stays as written), runs of white space collapsed to one space. Blocks (paragraphs,
// headings, divisions, tables' rows, quotations) are separated by a blank line and <br> breaks
// the line; list items become lines "- item" or, in an ordered list, "1. item", indented two
// spaces per level of nesting; <pre> keeps its white space as a fenced block ("```" lines
// around it) and <code> elsewhere is put between backticks. <script>, <style>, <head> and
// comments are left out with what they hold. A '<' that opens no tag is text. Bytes that are not
// UTF-8 pass through unchanged. Never throws but std::bad_alloc; O(length): every byte is
// looked at a bounded number of times.
std::string html_text(std::string_view html);

}  // namespace ostrivane::importer

#endif  // OSTRIVANE_IMPORTER_HTML_TEXT_H_
