// Long conversations whose subject lies past the first 256 word pieces, for the tests of
// whole-conversation search: small talk first, the subject in the middle or at the end.

#ifndef OSTRIVANE_SUPPORT_LONG_CONVERSATIONS_H_
#define OSTRIVANE_SUPPORT_LONG_CONVERSATIONS_H_

#include <string>

namespace ostrivane::testing {

// About 330 words (over 400 word pieces) of small talk in chat form, about none of the subjects.
inline const std::string SMALL_TALK =
    "User: Good morning! It rained all night and my shoes are still wet from yesterday.\n"
    "Assistant: Good morning. Wet shoes are a miserable start; stuffing them with newspaper "
    "helps them dry overnight without losing their shape.\n"
    "User: I will try that. Also, tell me a joke to cheer me up.\n"
    "Assistant: Why did the scarecrow win an award? Because he was outstanding in his field.\n"
    "User: That is terrible, I love it. My nephew tells that one every weekend.\n"
    "Assistant: Children adore repeating a good joke. The hundredth telling is as funny to them "
    "as the first, which is a kind of superpower.\n"
    "User: Speaking of superpowers, which one would you pick?\n"
    "Assistant: Teleportation would be hard to beat: no queues, no commuting, breakfast in Lisbon "
    "and dinner in Tokyo. Stopping time for naps is a strong second choice.\n"
    "User: Naps are underrated. What films are good for a lazy Sunday afternoon?\n"
    "Assistant: Gentle comedies work well: Paddington 2, Groundhog Day or The Princess Bride. "
    "All three hold up on a second viewing and suit the whole family.\n"
    "User: We watched Groundhog Day last month. Something older, maybe?\n"
    "Assistant: Some Like It Hot from 1959 is still wonderfully funny, and Singin' in the Rain "
    "is pure joy from start to finish, with songs that stay in your head for days.\n"
    "User: Singin' in the Rain it is. Do you have a favourite number, by the way?\n"
    "Assistant: Seven shows up everywhere: days of the week, colours of the rainbow, wonders of "
    "the ancient world. Surveys often find it is people's favourite too.\n"
    "User: Mine is thirteen, although everyone says it is unlucky.\n"
    "Assistant: Thirteen is a prime and a Fibonacci number, which makes it rather special. "
    "Superstitions aside, it deserves a better reputation.\n"
    "User: Ha, I will tell that to my grandmother. She refuses to sit thirteen at a table.\n"
    "Assistant: Many families have a tradition like that. Perhaps invite one extra guest and "
    "everyone wins: more company and no thirteen.\n"
    "User: Good plan. One more thing: how do you spell necessary? I always forget.\n"
    "Assistant: One c and two s: a shirt has one collar and two sleeves. Accommodate has two of "
    "each, because it is big enough to accommodate both.\n"
    "User: Thanks, that trick is clever. Now, something different.\n";

struct Subject {
  std::string passage;  // a short exchange about one subject
  std::string query;    // the subject in other words
};

inline const Subject FIG_TREE{
    "User: My fiddle-leaf fig has roots poking out of the drainage holes and its leaves droop. "
    "Should I repot it now?\n"
    "Assistant: Roots circling the bottom mean the plant is root-bound. Choose a pot two inches "
    "wider with drainage and a chunky mix of potting soil, bark and perlite, tease the outer "
    "roots apart, water thoroughly and keep it in bright indirect light while it recovers.\n",
    "moving my indoor ficus tree to a larger container since it outgrew its current one"};

inline const Subject CAR_BATTERY{
    "User: My car battery keeps going flat overnight although it is only a year old and the "
    "alternator tested fine.\n"
    "Assistant: That sounds like a parasitic drain. Put a multimeter in series with the negative "
    "terminal, wait for the modules to sleep, then pull fuses one at a time until the current "
    "drops: that circuit holds the culprit, often a glovebox light or an aftermarket stereo.\n",
    "my vehicle won't start in the mornings because something empties the accumulator while "
    "parked"};

inline const Subject KANJI{
    "User: I know hiragana and katakana, but kanji feels impossible with thousands of them.\n"
    "Assistant: About two thousand cover everyday reading. Spaced repetition in an app like Anki "
    "shows each card just before you would forget it; learn meanings and radicals first, twenty "
    "new cards a day, and write each one by hand to remember its stroke order.\n",
    "memorising the Chinese characters used in that Asian language using flashcard software"};

// Small talk, then `subject`, then, unless it ends the conversation, small talk again.
inline std::string conversation(const Subject& subject, bool at_end) {
  return SMALL_TALK + subject.passage + (at_end ? "" : SMALL_TALK);
}

}  // namespace ostrivane::testing

#endif  // OSTRIVANE_SUPPORT_LONG_CONVERSATIONS_H_
