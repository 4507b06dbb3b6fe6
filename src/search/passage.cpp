#include "search/passage.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace ostrivane::search {
namespace {

// A place in the document, in both units.
struct Place {
  std::size_t byte = 0;
  std::size_t point = 0;
};

struct Sentence {
  Place begin;
  Place end;
  bool opens_paragraph = false;  // a blank line (or the document's start) lies before it
};

// Context around a hit when a sentence is too long to show whole.
constexpr std::size_t LEAD_BEFORE_HIT = 120;
// How far a cut may move to fall on white space.
constexpr std::size_t SNAP_REACH = 30;

UChar32 next_point(std::string_view text, std::size_t& byte) {
  UChar32 c = 0;
  std::int32_t i = static_cast<std::int32_t>(byte);
  U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
  byte = static_cast<std::size_t>(i);
  return c;
}

bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

bool ends_sentence(UChar32 c) { return c == '.' || c == '!' || c == '?' || c == 0x2026; }

bool ends_sentence_alone(UChar32 c) { return c == 0x3002 || c == 0xFF01 || c == 0xFF1F; }

std::vector<Sentence> sentences_of(std::string_view text) {
  std::vector<Sentence> sentences;
  Place start;
  Place at;
  bool after_ender = false;
  std::size_t breaks = 2;  // line breaks since the last other character; the start opens one
  bool opens_paragraph = true;
  const auto close = [&](Place end) {
    if (end.byte > start.byte) sentences.push_back({start, end, opens_paragraph});
    start = end;
  };
  while (at.byte < text.size()) {
    const Place here = at;
    const UChar32 c = next_point(text, at.byte);
    ++at.point;
    if (c == '\n') {
      ++breaks;
    } else if (!is_space(c)) {
      if (start.byte == here.byte) opens_paragraph = breaks >= 2;
      breaks = 0;
    }
    if (after_ender && is_space(c)) close(here);
    // A sentence begins at its first character, not at the white space before it.
    if (start.byte == here.byte && is_space(c)) {
      start = at;
      after_ender = false;
      continue;
    }
    if (c == '\n' || ends_sentence_alone(c)) {
      close(at);
      after_ender = false;
    } else {
      after_ender = ends_sentence(c);
    }
  }
  close(at);
  if (sentences.empty()) sentences.push_back({{}, {}, true});
  return sentences;
}

// Moves `from` forward to code point `point` (not before it).
Place advance(std::string_view text, Place from, std::size_t point) {
  while (from.point < point && from.byte < text.size()) {
    next_point(text, from.byte);
    ++from.point;
  }
  return from;
}

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

struct Hit {
  Place begin;
  Place end;
};

std::vector<Hit> places_of(std::string_view text, std::span<const TextSpan> hits) {
  std::vector<Hit> places;
  places.reserve(hits.size());
  Place at;
  for (const TextSpan& hit : hits) {
    if (hit.begin < at.point || hit.end < hit.begin) continue;
    const Place begin = advance(text, at, hit.begin);
    at = advance(text, begin, hit.end);
    if (begin.point == hit.begin && at.point == hit.end) places.push_back({begin, at});
  }
  return places;
}

// The index of the sentence holding code point `point`.
std::size_t sentence_at(const std::vector<Sentence>& sentences, std::size_t point) {
  const auto after = std::upper_bound(
      sentences.begin(), sentences.end(), point,
      [](std::size_t p, const Sentence& sentence) { return p < sentence.begin.point; });
  return after == sentences.begin() ? 0 : static_cast<std::size_t>(after - sentences.begin() - 1);
}

std::size_t chosen_sentence(std::string_view text, const std::vector<Sentence>& sentences,
                            const std::vector<Hit>& hits, std::optional<TextSpan> window) {
  if (hits.empty()) return window ? sentence_at(sentences, window->begin) : 0;
  const auto inside_window = [&](std::size_t s) {
    return window && sentences[s].begin.point >= window->begin &&
           sentences[s].begin.point < window->end;
  };
  std::vector<std::size_t> paragraph(sentences.size(), 0);
  for (std::size_t s = 1; s < sentences.size(); ++s) {
    paragraph[s] = paragraph[s - 1] + (sentences[s].opens_paragraph ? 1 : 0);
  }
  // The distinct hits of each sentence and of each paragraph that holds any.
  std::map<std::size_t, std::set<std::string>> in_sentence;
  std::map<std::size_t, std::set<std::string>> in_paragraph;
  for (const Hit& hit : hits) {
    const std::size_t s = sentence_at(sentences, hit.begin.point);
    std::string word = lower_ascii(text.substr(hit.begin.byte, hit.end.byte - hit.begin.byte));
    in_paragraph[paragraph[s]].insert(word);
    in_sentence[s].insert(std::move(word));
  }
  std::size_t best = in_sentence.begin()->first;
  const auto key = [&](std::size_t s) {
    return std::tuple(in_sentence[s].size(), in_paragraph[paragraph[s]].size(), inside_window(s));
  };
  for (const auto& [s, words] : in_sentence) {
    if (key(s) > key(best)) best = s;
  }
  return best;
}

// A stretch of at most PASSAGE_MAX_CODE_POINTS of a long sentence around `focus`.
Sentence cut_sentence(std::string_view text, const Sentence& sentence, std::size_t focus) {
  const std::size_t first =
      std::max(sentence.begin.point, focus > LEAD_BEFORE_HIT ? focus - LEAD_BEFORE_HIT : 0);
  const std::size_t last = std::min(sentence.end.point, first + PASSAGE_MAX_CODE_POINTS);
  Place begin = advance(text, sentence.begin, first);
  const Place end = advance(text, begin, last);
  // Starts after white space when some lies near, so that the passage opens on a whole word.
  if (begin.point > sentence.begin.point) {
    Place probe = begin;
    while (probe.point < begin.point + SNAP_REACH && probe.point < focus && probe.byte < end.byte) {
      const UChar32 c = next_point(text, probe.byte);
      ++probe.point;
      if (is_space(c)) {
        begin = probe;
        break;
      }
    }
  }
  // Ends before the last white space near the end, for the same reason.
  Place cut = end;
  if (end.point < sentence.end.point) {
    Place probe = advance(text, begin, end.point > SNAP_REACH ? end.point - SNAP_REACH : 0);
    while (probe.byte < end.byte) {
      const Place here = probe;
      if (is_space(next_point(text, probe.byte)) && here.point > focus) cut = here;
      ++probe.point;
    }
  }
  return {begin, cut};
}

}  // namespace

Passage cut_passage(std::string_view document, std::span<const TextSpan> hits,
                    std::optional<TextSpan> window) {
  const std::vector<Sentence> sentences = sentences_of(document);
  const std::vector<Hit> places = places_of(document, hits);
  const std::size_t chosen = chosen_sentence(document, sentences, places, window);
  const auto length = [](const Sentence& s) { return s.end.point - s.begin.point; };

  Sentence span = sentences[chosen];
  if (length(span) > PASSAGE_MAX_CODE_POINTS) {
    std::size_t focus = span.begin.point;
    for (const Hit& hit : places) {
      if (hit.begin.point >= span.begin.point && hit.begin.point < span.end.point) {
        focus = hit.begin.point;
        break;
      }
    }
    span = cut_sentence(document, span, focus);
  } else {
    std::size_t next = chosen + 1;
    std::size_t previous = chosen;
    const auto grow_forward = [&] {
      if (next < sentences.size() && !sentences[next].opens_paragraph &&
          sentences[next].end.point - span.begin.point <= PASSAGE_MAX_CODE_POINTS) {
        span.end = sentences[next++].end;
        return true;
      }
      return false;
    };
    const auto grow_back = [&] {
      if (previous > 0 && !sentences[previous].opens_paragraph &&
          span.end.point - sentences[previous - 1].begin.point <= PASSAGE_MAX_CODE_POINTS) {
        span.begin = sentences[--previous].begin;
        return true;
      }
      return false;
    };
    // Around a hit, context on both sides; from the start of a window, the window first.
    if (places.empty()) {
      while (grow_forward()) {
      }
    }
    for (bool grew = true; grew;) {
      grew = grow_forward();
      grew = grow_back() || grew;
    }
  }

  // White space at either end is left out.
  Place begin = span.begin;
  for (Place probe = begin; probe.byte < span.end.byte;) {
    if (!is_space(next_point(document, probe.byte))) break;
    ++probe.point;
    begin = probe;
  }
  Place end = begin;
  for (Place probe = begin; probe.byte < span.end.byte;) {
    const UChar32 c = next_point(document, probe.byte);
    ++probe.point;
    if (!is_space(c)) end = probe;
  }

  Passage passage;
  passage.start = begin.point;
  passage.end = end.point;
  passage.text = std::string(document.substr(begin.byte, end.byte - begin.byte));
  std::set<std::string> seen;
  for (const Hit& hit : places) {
    if (hit.begin.byte < begin.byte || hit.end.byte > end.byte) continue;
    std::string term(document.substr(hit.begin.byte, hit.end.byte - hit.begin.byte));
    if (seen.insert(term).second) passage.terms.push_back(std::move(term));
  }
  return passage;
}

}  // namespace ostrivane::search
