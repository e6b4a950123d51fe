/*
 * Makes the Lua standard library report its work, so that a long call inside C code can be stopped
 * at the run's deadline. lua_guard_library stores the meter and then swaps functions in the
 * library tables: some are written anew here and charge as they go, others keep the stock function
 * as upvalue 1 and are mostly charged before it runs. charge may raise the time-out error, so it
 * can leave any function that calls it. pcall and xpcall first ask the meter whether the run has
 * been stopped, so a script cannot start another protected call after its time-out. The stock
 * libraries must be open beforehand, since absent tables are skipped.
 */
#include "rules/lua_library.hpp"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/clock.hpp"

namespace tavik::rules {

namespace {

// One meter for all interpreter states; the state to charge is passed on each call. Its functions
// may be null, and each is tested before use.
LuaWorkMeter g_meter{nullptr, nullptr, nullptr};

void charge(lua_State* L, std::size_t units) {
    if (g_meter.charge) g_meter.charge(L, units);
}

// At least one unit even for empty text: 15 bytes cost 1 unit, 40 bytes cost 3.
std::size_t string_units(std::size_t bytes) { return 1 + bytes / 16; }

// ---------------------------------------------------------------- patterns
//
// Lua patterns as the reference manual describes them: single-character
// classes, sets, the four repetitions, captures (position captures too),
// back-references, %b and %f, and the anchors. Backtracking as in the stock
// matcher, so the same subject and pattern give the same captures; every step
// is counted, so a pattern that backtracks for ever meets the deadline.

constexpr char kEsc = '%';
// A find whose pattern holds none of these is a plain search and skips the matcher.
constexpr const char* kSpecials = "^$*+?.([%-";
constexpr int kMaxCaptures = 32;     // the stock LUA_MAXCAPTURES
constexpr int kMaxMatchDepth = 200;  // the stock MAXCCALLS
constexpr std::ptrdiff_t kCapUnfinished = -1;
constexpr std::ptrdiff_t kCapPosition = -2;
constexpr std::size_t kStepBatch = 256;

// State of one match. The pointers lead into Lua strings, which must stay reachable while it is
// used. matchdepth counts down the recursion still allowed, level is the number of captures opened
// so far, and a capture's len is its length or one of the two negative marks above.
struct MatchState {
    const char* src_init;
    const char* src_end;
    const char* p_end;
    lua_State* L;
    int matchdepth;
    int level;
    std::size_t steps;
    struct {
        const char* init;
        std::ptrdiff_t len;
    } capture[kMaxCaptures];
};

// Steps are gathered so that the meter is not called for each one: with 250 pending, 10 more make
// 260, which are charged together and the count starts again at 0.
void step(MatchState* ms, std::size_t n = 1) {
    ms->steps += n;
    if (ms->steps >= kStepBatch) {
        const std::size_t done = ms->steps;
        ms->steps = 0;
        charge(ms->L, done);
    }
}

// Charges what is left below a full batch. Without it a script making many short matches would
// never be charged for them.
void flush_steps(MatchState* ms) {
    const std::size_t done = ms->steps;
    ms->steps = 0;
    if (done) charge(ms->L, done);
}

const char* do_match(MatchState* ms, const char* s, const char* p);

// Turns the digit of a back-reference into an index: '1' gives 0. "%0", a capture not opened yet
// and one still open all raise, so the caller gets a valid index.
int check_capture(MatchState* ms, int l) {
    l -= '1';
    if (l < 0 || l >= ms->level || ms->capture[l].len == kCapUnfinished)
        return luaL_error(ms->L, "invalid capture index %%%d", l + 1);
    return l;
}

// The innermost open capture takes the ')': in "(a(b))" the first one closes capture 2, the second
// closes capture 1.
int capture_to_close(MatchState* ms) {
    int level = ms->level;
    for (level--; level >= 0; level--)
        if (ms->capture[level].len == kCapUnfinished) return level;
    return luaL_error(ms->L, "invalid pattern capture");
}

// Returns the position just after one single-character item, where a repetition sign may stand:
// for "%d+" that is the '+', for "[a-z]*" the '*'. Malformed items raise here, so the matching
// functions can rely on a complete item.
const char* class_end(MatchState* ms, const char* p) {
    const char c = *p++;
    if (c == kEsc) {
        if (p == ms->p_end) luaL_error(ms->L, "malformed pattern (ends with '%%')");
        return p + 1;
    }
    if (c == '[') {
        if (p < ms->p_end && *p == '^') p++;
        do {  // a ']' right after '[' (or '[^') is an ordinary member
            if (p == ms->p_end) luaL_error(ms->L, "malformed pattern (missing ']')");
            const char m = *p++;
            // Steps over the escaped byte, so that the ']' of "%]" does not close the set.
            if (m == kEsc && p < ms->p_end) p++;
        } while (p == ms->p_end || *p != ']');
        return p + 1;
    }
    return p;
}

// An upper-case class letter inverts the result, so %D matches what %d does not. Any other
// character stands for itself and returns before the inversion: "%." matches only a dot. c must be
// a byte value from 0 to 255, as the ctype functions require.
bool match_class(int c, int cl) {
    bool res;
    switch (std::tolower(cl)) {
        case 'a': res = std::isalpha(c); break;
        case 'c': res = std::iscntrl(c); break;
        case 'd': res = std::isdigit(c); break;
        case 'g': res = std::isgraph(c); break;
        case 'l': res = std::islower(c); break;
        case 'p': res = std::ispunct(c); break;
        case 's': res = std::isspace(c); break;
        case 'u': res = std::isupper(c); break;
        case 'w': res = std::isalnum(c); break;
        case 'x': res = std::isxdigit(c); break;
        case 'z': res = c == 0; break;  // kept by Lua 5.4 for old scripts
        default: return cl == c;
    }
    if (std::isupper(cl)) res = !res;
    return res;
}

// p at the '[' of a set, ec at its closing ']'.
bool match_bracket_class(int c, const char* p, const char* ec) {
    // sig is the answer for a byte that is found. For "[^0-9]" and '5' the '^' makes it false, the
    // range holds '5', and the result is false; 'x' reaches the end and gives true.
    bool sig = true;
    if (*(p + 1) == '^') {
        sig = false;
        p++;
    }
    while (++p < ec) {
        if (*p == kEsc) {
            p++;
            if (match_class(c, static_cast<unsigned char>(*p))) return sig;
        } else if (*(p + 1) == '-' && p + 2 < ec) {
            // A range needs an upper end before the ']', so in "[a-]" both 'a' and '-' are
            // ordinary members.
            p += 2;
            if (static_cast<unsigned char>(*(p - 2)) <= c && c <= static_cast<unsigned char>(*p)) return sig;
        } else if (static_cast<unsigned char>(*p) == c) {
            return sig;
        }
    }
    return !sig;
}

bool single_match(MatchState* ms, const char* s, const char* p, const char* ep) {
    // The end of the subject matches no item, not even '.', which ends the repetition loops.
    if (s >= ms->src_end) return false;
    const int c = static_cast<unsigned char>(*s);
    switch (*p) {
        case '.': return true;
        case kEsc: return match_class(c, static_cast<unsigned char>(*(p + 1)));
        case '[': return match_bracket_class(c, p, ep - 1);
        default: return static_cast<unsigned char>(*p) == c;
    }
}

// p is at the two delimiters. For "%b()" on "(a(b)c)d" the depth goes 1, 2, 1, 0 and the result
// points at 'd'. Null when the text does not start with the opening delimiter or never balances.
const char* match_balance(MatchState* ms, const char* s, const char* p) {
    if (p + 1 >= ms->p_end) luaL_error(ms->L, "malformed pattern (missing arguments to '%%b')");
    if (s >= ms->src_end || *s != *p) return nullptr;
    const char b = *p;
    const char e = *(p + 1);
    int cont = 1;
    const char* from = s;
    const char* found = nullptr;
    while (++s < ms->src_end) {
        // The closing byte is tested first, so with two equal delimiters the next occurrence
        // closes instead of nesting.
        if (*s == e) {
            if (--cont == 0) {
                found = s + 1;
                break;
            }
        } else if (*s == b) {
            cont++;
        }
    }
    // Charged whether or not a balance was found, because a failed search has read the rest of the
    // subject.
    step(ms, string_units(static_cast<std::size_t>(s - from)));
    return found;
}

// Counts the longest run, then gives back one byte at a time until the rest of the pattern
// matches. For "a*ab" on "aaab" the run is 3; the rest fails after 3 and matches after 2. A run of
// 0 is tried too.
const char* max_expand(MatchState* ms, const char* s, const char* p, const char* ep) {
    std::ptrdiff_t i = 0;
    while (single_match(ms, s + i, p, ep)) {
        i++;
        step(ms);
    }
    while (i >= 0) {  // try the longest repetition first
        const char* res = do_match(ms, s + i, ep + 1);
        if (res) return res;
        i--;
    }
    return nullptr;
}

// The reverse of max_expand: the rest of the pattern is tried first and the run grows by one byte
// only when that fails. The loop has no count of its own, since do_match counts a step on entry.
const char* min_expand(MatchState* ms, const char* s, const char* p, const char* ep) {
    for (;;) {
        const char* res = do_match(ms, s, ep + 1);
        if (res) return res;
        if (!single_match(ms, s, p, ep)) return nullptr;
        s++;
    }
}

// The capture is recorded before the rest is matched, because its ')' is met inside that
// recursion. On failure the level goes back, so another attempt does not see a capture from an
// abandoned path.
const char* start_capture(MatchState* ms, const char* s, const char* p, std::ptrdiff_t what) {
    const int level = ms->level;
    if (level >= kMaxCaptures) luaL_error(ms->L, "too many captures");
    ms->capture[level].init = s;
    ms->capture[level].len = what;
    ms->level = level + 1;
    const char* res = do_match(ms, s, p);
    if (!res) ms->level--;
    return res;
}

const char* end_capture(MatchState* ms, const char* s, const char* p) {
    const int l = capture_to_close(ms);
    ms->capture[l].len = s - ms->capture[l].init;
    const char* res = do_match(ms, s, p);
    // Opens the capture again, so that backtracking can close it at another position.
    if (!res) ms->capture[l].len = kCapUnfinished;
    return res;
}

const char* match_capture(MatchState* ms, const char* s, int l) {
    l = check_capture(ms, l);
    const std::ptrdiff_t len = ms->capture[l].len;
    // Only the position mark can be negative here; check_capture has refused an open capture.
    if (len < 0) return nullptr;  // a position capture never matches text
    const auto n = static_cast<std::size_t>(len);
    step(ms, string_units(n));
    // The length is tested first so that memcmp stays inside the subject. An empty capture matches
    // anywhere and uses up no text.
    if (static_cast<std::size_t>(ms->src_end - s) >= n && std::memcmp(ms->capture[l].init, s, n) == 0) return s + n;
    return nullptr;
}

// Matches the pattern from p against the subject at s and returns the end of the match, or null.
// Plain items are handled in the loop; recursion is kept for captures and repetitions, where a
// failure has to come back to try something else. Those calls match the whole rest of the pattern,
// so their result is final.
const char* do_match(MatchState* ms, const char* s, const char* p) {
    // Bounds the C stack used by nested calls. The count is given back at the single return below;
    // after a raised error, reprepare sets it anew.
    if (ms->matchdepth-- == 0) luaL_error(ms->L, "pattern too complex");
    for (;;) {
        step(ms);
        if (p == ms->p_end) break;
        bool single = false;
        switch (*p) {
            case '(':
                if (p + 1 < ms->p_end && *(p + 1) == ')')
                    s = start_capture(ms, s, p + 2, kCapPosition);
                else
                    s = start_capture(ms, s, p + 1, kCapUnfinished);
                break;
            case ')': s = end_capture(ms, s, p + 1); break;
            case '$':
                // A '$' before the end of the pattern is an ordinary character.
                if (p + 1 != ms->p_end) {
                    single = true;
                    break;
                }
                s = (s == ms->src_end) ? s : nullptr;
                break;
            case kEsc: {
                // A '%' at the end of the pattern reads as a zero here and falls through to
                // class_end, which raises the error.
                const char next = p + 1 < ms->p_end ? *(p + 1) : '\0';
                if (next == 'b') {
                    s = match_balance(ms, s, p + 2);
                    if (s) {
                        // Skips the four bytes of "%bxy".
                        p += 4;
                        continue;
                    }
                    break;
                }
                if (next == 'f') {
                    p += 2;
                    if (p >= ms->p_end || *p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
                    const char* ep = class_end(ms, p);
                    // Both edges of the subject count as a zero byte. So "%f[%w]" matches at the
                    // start of "the cat", where the byte before is zero and 't' is in the set.
                    const int previous = (s == ms->src_init) ? '\0' : static_cast<unsigned char>(*(s - 1));
                    const int current = s < ms->src_end ? static_cast<unsigned char>(*s) : '\0';
                    if (!match_bracket_class(previous, p, ep - 1) && match_bracket_class(current, p, ep - 1)) {
                        p = ep;
                        continue;
                    }
                    s = nullptr;
                    break;
                }
                if (next >= '0' && next <= '9') {
                    s = match_capture(ms, s, static_cast<unsigned char>(next));
                    if (s) {
                        p += 2;
                        continue;
                    }
                    break;
                }
                single = true;
                break;
            }
            default: single = true; break;
        }
        if (!single) break;
        // Reached with one single-character item at p; ep is just after it and rep is its
        // repetition sign, if it has one.
        const char* ep = class_end(ms, p);
        const char rep = ep < ms->p_end ? *ep : '\0';
        if (!single_match(ms, s, p, ep)) {
            if (rep == '*' || rep == '?' || rep == '-') {  // accept the empty repetition
                p = ep + 1;
                continue;
            }
            s = nullptr;
            break;
        }
        if (rep == '?') {
            // Tries with the item taken first. For "a?a" on "a" the rest then fails, and the loop
            // goes on past the '?' with s unchanged, so the second 'a' can match.
            const char* res = do_match(ms, s + 1, ep + 1);
            if (res) {
                s = res;
                break;
            }
            p = ep + 1;
            continue;
        }
        if (rep == '+') {
            // One occurrence has already matched, so the expansion starts after it and may add
            // none.
            s = max_expand(ms, s + 1, p, ep);
            break;
        }
        if (rep == '*') {
            s = max_expand(ms, s, p, ep);
            break;
        }
        if (rep == '-') {
            s = min_expand(ms, s, p, ep);
            break;
        }
        s++;
        p = ep;
    }
    ms->matchdepth++;
    return s;
}

// Pushes capture i (the whole match when there are no captures); returns its
// length, or kCapPosition after pushing a position.
std::ptrdiff_t get_one_capture(MatchState* ms, int l, const char* s, const char* e, const char** cap) {
    // Without captures, index 0 means the whole match, so "%1" in a replacement works for a
    // pattern with no parentheses.
    if (l >= ms->level) {
        if (l != 0) luaL_error(ms->L, "invalid capture index %%%d", l + 1);
        *cap = s;
        return e - s;
    }
    const std::ptrdiff_t capl = ms->capture[l].len;
    *cap = ms->capture[l].init;
    if (capl == kCapUnfinished)
        luaL_error(ms->L, "unfinished capture");
    else if (capl == kCapPosition)
        lua_pushinteger(ms->L, (ms->capture[l].init - ms->src_init) + 1);
    return capl;
}

void push_one_capture(MatchState* ms, int i, const char* s, const char* e) {
    const char* cap = nullptr;
    const std::ptrdiff_t l = get_one_capture(ms, i, s, e, &cap);
    // A position has already been pushed by get_one_capture; pushing text as well would add a
    // second value.
    if (l != kCapPosition) lua_pushlstring(ms->L, cap, static_cast<std::size_t>(l));
}

int push_captures(MatchState* ms, const char* s, const char* e) {
    // A null s means that the caller does not want the whole match: find passes it and gets no
    // extra value when there are no captures, while match gets one.
    const int n = (ms->level == 0 && s) ? 1 : ms->level;
    // Up to 32 captures do not fit in the 20 stack slots Lua promises a C function.
    luaL_checkstack(ms->L, n, "too many captures");
    for (int i = 0; i < n; i++) push_one_capture(ms, i, s, e);
    return n;
}

// Set once per subject and pattern; reprepare resets only what one attempt changes. The pending
// steps are left alone between attempts, so that many short failures add up to a charge.
void prepare(MatchState* ms, lua_State* L, const char* s, std::size_t ls, const char* p, std::size_t lp) {
    ms->L = L;
    ms->matchdepth = kMaxMatchDepth;
    ms->src_init = s;
    ms->src_end = s + ls;
    ms->p_end = p + lp;
    ms->steps = 0;
    ms->level = 0;
}

void reprepare(MatchState* ms) {
    ms->level = 0;
    ms->matchdepth = kMaxMatchDepth;
}

bool no_specials(const char* p, std::size_t l) {
    std::size_t upto = 0;
    do {  // the text may hold zeros: look at each zero-terminated piece
        if (std::strpbrk(p + upto, kSpecials)) return false;
        // Relies on the zero that Lua keeps after a string. For "a", a zero and ".b" the second
        // piece starts at 2 and its dot is found; an empty pattern has no specials.
        upto += std::strlen(p + upto) + 1;
    } while (upto <= l);
    return true;
}

// Start position (1-based) of a string argument: negative counts from the end.
std::size_t start_position(lua_Integer pos, std::size_t len) {
    if (pos > 0) return static_cast<std::size_t>(pos);
    if (pos == 0) return 1;
    if (pos < -static_cast<lua_Integer>(len)) return 1;
    // The unsigned sum wraps to the wanted value: with length 5, position -2 gives 4.
    return len + static_cast<std::size_t>(pos) + 1;
}

const char* find_plain(lua_State* L, const char* s1, std::size_t l1, const char* s2, std::size_t l2) {
    if (l2 == 0) return s1;
    if (l2 > l1) return nullptr;
    l2--;  // the first byte is found with memchr
    // l1 is now the number of possible starting points: 10 bytes searched for 3 give 8. This keeps
    // the comparison below inside the subject.
    l1 -= l2;
    std::size_t work = 0;
    const char* found = nullptr;
    const char* init = nullptr;
    while (l1 > 0 && (init = static_cast<const char*>(std::memchr(s1, *s2, l1))) != nullptr) {
        init++;
        // Counts both the bytes memchr passed over and the comparison to come, so a subject full
        // of false starts is charged for each of them.
        work += string_units(l2) + static_cast<std::size_t>(init - s1) / 16;
        if (work >= kStepBatch) {
            charge(L, work);
            work = 0;
        }
        if (std::memcmp(init, s2 + 1, l2) == 0) {
            found = init - 1;
            break;
        }
        l1 -= static_cast<std::size_t>(init - s1);
        s1 = init;
    }
    charge(L, work + string_units(l1));
    return found;
}

// Shared by find and match. find returns the two positions and then the captures, match the
// captures or the whole match, and both return nil when nothing is found.
int find_aux(lua_State* L, bool find) {
    std::size_t ls = 0;
    std::size_t lp = 0;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    const std::size_t init = start_position(luaL_optinteger(L, 3, 1), ls) - 1;
    // A start just after the last byte is still allowed: find("abc", "", 4) returns 4 and 3.
    // Beyond that the answer is nil.
    if (init > ls) {
        lua_pushnil(L);
        return 1;
    }
    if (find && (lua_toboolean(L, 4) || no_specials(p, lp))) {
        const char* s2 = find_plain(L, s + init, ls - init, p, lp);
        if (s2) {
            lua_pushinteger(L, (s2 - s) + 1);
            lua_pushinteger(L, static_cast<lua_Integer>((s2 - s) + lp));
            return 2;
        }
    } else {
        MatchState ms;
        const char* s1 = s + init;
        const bool anchor = lp > 0 && *p == '^';
        // The '^' is removed before matching, and the loop then makes a single attempt at the
        // start position.
        if (anchor) {
            p++;
            lp--;
        }
        prepare(&ms, L, s, ls, p, lp);
        do {
            reprepare(&ms);
            const char* res = do_match(&ms, s1, p);
            if (res) {
                flush_steps(&ms);
                if (find) {
                    lua_pushinteger(L, (s1 - s) + 1);
                    lua_pushinteger(L, res - s);
                    return push_captures(&ms, nullptr, nullptr) + 2;
                }
                return push_captures(&ms, s1, res);
            }
        } while (s1++ < ms.src_end && !anchor);
        flush_steps(&ms);
    }
    lua_pushnil(L);
    return 1;
}

int str_find(lua_State* L) { return find_aux(L, true); }
int str_match(lua_State* L) { return find_aux(L, false); }

// Lives in a userdata between calls of the iterator. The pointers stay valid because the closure
// holds subject, pattern and this state as upvalues 1, 2 and 3.
struct GMatchState {
    const char* src;
    const char* p;
    const char* lastmatch;
    MatchState ms;
};

int gmatch_aux(lua_State* L) {
    auto* gm = static_cast<GMatchState*>(lua_touserdata(L, lua_upvalueindex(3)));
    // Set on each call, since the iterator may be resumed from another coroutine than the one that
    // made it.
    gm->ms.L = L;
    gm->ms.steps = 0;
    for (const char* src = gm->src; src <= gm->ms.src_end; src++) {
        reprepare(&gm->ms);
        const char* e = do_match(&gm->ms, src, gm->p);
        // An empty match right where the last one ended is passed over. For "%a*" on "abc" the
        // first call gives "abc"; the second finds only the empty match at the end and finishes. A
        // leading '^' is not removed here, so it matches a literal '^'.
        if (e && e != gm->lastmatch) {
            flush_steps(&gm->ms);
            gm->src = gm->lastmatch = e;
            return push_captures(&gm->ms, src, e);
        }
    }
    flush_steps(&gm->ms);
    return 0;
}

int str_gmatch(lua_State* L) {
    std::size_t ls = 0;
    std::size_t lp = 0;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    std::size_t init = start_position(luaL_optinteger(L, 3, 1), ls) - 1;
    // Dropping the optional start puts the new userdata at index 3, so the closure takes exactly
    // the two strings and the state.
    lua_settop(L, 2);  // the closure keeps both strings alive
    auto* gm = static_cast<GMatchState*>(lua_newuserdatauv(L, sizeof(GMatchState), 0));
    // This puts src beyond src_end, so the iterator's loop does not run.
    if (init > ls) init = ls + 1;  // start after the end: nothing matches
    prepare(&gm->ms, L, s, ls, p, lp);
    gm->src = s + init;
    gm->p = p;
    gm->lastmatch = nullptr;
    lua_pushcclosure(L, gmatch_aux, 3);
    return 1;
}

// Appends the replacement string with its '%' items expanded: %0 is the whole match, %1 to %9 are
// captures, %% is a percent sign. Text between the items is copied as it stands.
void add_s(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
    lua_State* L = ms->L;
    std::size_t l = 0;
    // A number given as the replacement becomes a string in its stack slot here.
    const char* news = lua_tolstring(L, 3, &l);
    const char* p = nullptr;
    while ((p = static_cast<const char*>(std::memchr(news, kEsc, l))) != nullptr) {
        luaL_addlstring(b, news, static_cast<std::size_t>(p - news));
        p++;  // the byte after '%' (the string's terminating zero at its end)
        if (*p == kEsc) {
            luaL_addchar(b, *p);
        } else if (*p == '0') {
            luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
            step(ms, string_units(static_cast<std::size_t>(e - s)));
        } else if (std::isdigit(static_cast<unsigned char>(*p))) {
            const char* cap = nullptr;
            const std::ptrdiff_t resl = get_one_capture(ms, *p - '1', s, e, &cap);
            if (resl == kCapPosition) {
                // The position pushed by get_one_capture is on the stack top, where luaL_addvalue
                // takes it.
                luaL_addvalue(b);
            } else {
                luaL_addlstring(b, cap, static_cast<std::size_t>(resl));
                step(ms, string_units(static_cast<std::size_t>(resl)));
            }
        } else {
            luaL_error(L, "invalid use of '%c' in replacement string", kEsc);
        }
        step(ms);
        // For "a%1b" the item ends at byte 3, so l falls from 4 to 1 and news points at the 'b'.
        l -= static_cast<std::size_t>(p + 1 - news);
        news = p + 1;
    }
    luaL_addlstring(b, news, l);
    step(ms, string_units(l));
}

// Appends the replacement for one match and tells whether the text was replaced. A function gets
// all captures, a table is indexed with the first one, and both leave one result on the stack for
// the checks below.
bool add_value(MatchState* ms, luaL_Buffer* b, const char* s, const char* e, int tr) {
    lua_State* L = ms->L;
    switch (tr) {
        case LUA_TFUNCTION: {
            lua_pushvalue(L, 3);
            const int n = push_captures(ms, s, e);
            lua_call(L, n, 1);
            break;
        }
        case LUA_TTABLE:
            push_one_capture(ms, 0, s, e);
            lua_gettable(L, 3);
            break;
        default:  // a number or a string
            add_s(ms, b, s, e);
            return true;
    }
    if (!lua_toboolean(L, -1)) {  // nil or false keeps the matched text
        lua_pop(L, 1);
        luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
        return false;
    }
    // lua_isstring accepts numbers too, so they are appended in their text form.
    if (!lua_isstring(L, -1)) luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    luaL_addvalue(b);
    return true;
}

int str_gsub(lua_State* L) {
    std::size_t srcl = 0;
    std::size_t lp = 0;
    const char* src = luaL_checklstring(L, 1, &srcl);
    const char* p = luaL_checklstring(L, 2, &lp);
    const char* lastmatch = nullptr;
    const int tr = lua_type(L, 3);
    // The default is one more than the length, the most matches there can be: an empty pattern on
    // "abc" matches at four places.
    const lua_Integer max_s = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
    const bool anchor = lp > 0 && *p == '^';
    lua_Integer n = 0;
    bool changed = false;
    luaL_argexpected(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                     "string/function/table");
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    if (anchor) {
        p++;
        lp--;
    }
    MatchState ms;
    prepare(&ms, L, src, srcl, p, lp);
    while (n < max_s) {
        reprepare(&ms);
        const char* e = do_match(&ms, src, p);
        // The same rule as in gmatch: gsub("abc", "%w*", "x") gives "x" and a count of 1, not a
        // second "x" for the empty match at the end.
        if (e && e != lastmatch) {
            n++;
            changed = add_value(&ms, &b, src, e, tr) || changed;
            src = lastmatch = e;
        } else if (src < ms.src_end) {
            // No new match here, so one byte is copied and the next position tried; this also gets
            // past an empty match.
            luaL_addchar(&b, *src++);
        } else {
            break;
        }
        if (anchor) break;
    }
    flush_steps(&ms);
    if (!changed) {
        // Nothing was replaced, so the original string is returned and the buffer left unused.
        // Values below the two results are discarded by Lua.
        lua_pushvalue(L, 1);
    } else {
        // The rest after the last match, left when the limit or the anchor ended the loop early.
        luaL_addlstring(&b, src, static_cast<std::size_t>(ms.src_end - src));
        luaL_pushresult(&b);
    }
    lua_pushinteger(L, n);
    return 2;
}

// ---------------------------------------------------------------- string.rep

constexpr std::size_t kMaxStringSize = sizeof(std::size_t) < sizeof(int) ? ~std::size_t{0} : std::size_t{INT_MAX};

int str_rep(lua_State* L) {
    std::size_t l = 0;
    std::size_t lsep = 0;
    const char* s = luaL_checklstring(L, 1, &l);
    lua_Integer n = luaL_checkinteger(L, 2);
    const char* sep = luaL_optlstring(L, 3, "", &lsep);
    if (n <= 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    // The count is divided as the 64-bit integer it is: cut to a 32-bit size_t,
    // 2^32 copies would divide by zero on the controller.
    if (l + lsep < l || static_cast<std::uint64_t>(l + lsep) > std::uint64_t{kMaxStringSize} / static_cast<std::uint64_t>(n))
        return luaL_error(L, "resulting string too large");
    // Cannot overflow after the check above. "ab" three times with "," needs 3 * 2 + 2 * 1 = 8
    // bytes.
    const std::size_t total = static_cast<std::size_t>(n) * l + static_cast<std::size_t>(n - 1) * lsep;
    // Empty pieces pass the size check with any count, and the loop below would then run that many
    // times for nothing.
    if (total == 0) {  // empty pieces: as many copies of nothing as asked is nothing
        lua_pushliteral(L, "");
        return 1;
    }
    // Charged before the buffer is allocated, so a run past its deadline stops before the large
    // allocation.
    charge(L, string_units(total));
    luaL_Buffer b;
    char* out = luaL_buffinitsize(L, &b, total);
    std::size_t batch = 0;
    // Writes all copies but the last with a separator behind them; the last one follows the loop
    // without it.
    while (n-- > 1) {
        std::memcpy(out, s, l);
        out += l;
        if (lsep > 0) {
            std::memcpy(out, sep, lsep);
            out += lsep;
        }
        // Short pieces cost more in loop rounds than in bytes, so the rounds are counted as well.
        if (++batch == 4096) {
            charge(L, batch);
            batch = 0;
        }
    }
    std::memcpy(out, s, l);
    luaL_pushresultsize(&b, total);
    return 1;
}

// ---------------------------------------------------------------- table

constexpr int kTabR = 1;
constexpr int kTabW = 2;
constexpr int kTabL = 4;

// n is the number of values above the argument once the key is pushed, so -n is the metatable. The
// field found stays on the stack for check_table to pop.
bool check_field(lua_State* L, const char* key, int n) {
    lua_pushstring(L, key);
    return lua_rawget(L, -n) != LUA_TNIL;
}

// A table, or a value whose metatable gives what the function needs.
void check_table(lua_State* L, int arg, int what) {
    if (lua_type(L, arg) == LUA_TTABLE) return;
    // Counts the metatable and the fields pushed after it. Only flags that are set are looked up,
    // so the pop removes exactly what was pushed.
    int n = 1;
    if (lua_getmetatable(L, arg) && (!(what & kTabR) || check_field(L, "__index", ++n)) &&
        (!(what & kTabW) || check_field(L, "__newindex", ++n)) && (!(what & kTabL) || check_field(L, "__len", ++n)))
        lua_pop(L, n);
    else
        luaL_checktype(L, arg, LUA_TTABLE);
}

// Adds the length to the requirements, as luaL_len obeys a __len metamethod and raises if that
// gives no integer.
lua_Integer table_length(lua_State* L, int arg, int what) {
    check_table(L, arg, what | kTabL);
    return luaL_len(L, arg);
}

// Element steps counted in batches of this many.
constexpr std::size_t kElementBatch = 1024;

// For loops over elements. A loop of 2,500 steps charges twice, 2,048 units; the last 452 are not
// charged.
struct ElementCounter {
    lua_State* L;
    std::size_t n = 0;
    void tick() {
        if (++n == kElementBatch) {
            charge(L, n);
            n = 0;
        }
    }
};

int tab_insert(lua_State* L) {
    lua_Integer pos = 0;
    lua_Integer e = table_length(L, 1, kTabR | kTabW);
    e = static_cast<lua_Integer>(static_cast<lua_Unsigned>(e) + 1u);  // the first empty slot
    switch (lua_gettop(L)) {
        case 2: pos = e; break;
        case 3: {
            pos = luaL_checkinteger(L, 2);
            // Unsigned, so one comparison covers both ends: 1 to length + 1 pass, and 0 wraps to a
            // huge number and is refused.
            luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u < static_cast<lua_Unsigned>(e), 2,
                          "position out of bounds");
            ElementCounter count{L};
            // Moves from the end, so that no element is overwritten before it has been copied.
            for (lua_Integer i = e; i > pos; i--) {
                lua_geti(L, 1, i - 1);
                lua_seti(L, 1, i);
                count.tick();
            }
            break;
        }
        default: return luaL_error(L, "wrong number of arguments to 'insert'");
    }
    // The new value is on the stack top in both forms of the call, as argument 2 or argument 3.
    lua_seti(L, 1, pos);
    return 0;
}

int tab_remove(lua_State* L) {
    const lua_Integer size = table_length(L, 1, kTabR | kTabW);
    lua_Integer pos = luaL_optinteger(L, 2, size);
    // The stock function names argument 1 here up to Lua 5.4.4, argument 2
    // (the position) from the later releases on.
    constexpr int kPosArg = LUA_VERSION_RELEASE_NUM > 50404 ? 2 : 1;
    // The default position is not checked, so an empty table works: position 0 is read and
    // cleared. Length + 1 is accepted as well.
    if (pos != size)
        luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u <= static_cast<lua_Unsigned>(size), kPosArg,
                      "position out of bounds");
    // The removed value stays at the bottom of what follows and is the one result.
    lua_geti(L, 1, pos);
    ElementCounter count{L};
    for (; pos < size; pos++) {
        lua_geti(L, 1, pos + 1);
        lua_seti(L, 1, pos);
        count.tick();
    }
    lua_pushnil(L);
    lua_seti(L, 1, pos);
    return 1;
}

int tab_move(lua_State* L) {
    const lua_Integer f = luaL_checkinteger(L, 2);
    const lua_Integer e = luaL_checkinteger(L, 3);
    const lua_Integer t = luaL_checkinteger(L, 4);
    const int tt = !lua_isnoneornil(L, 5) ? 5 : 1;
    check_table(L, 1, kTabR);
    check_table(L, tt, kTabW);
    if (e >= f) {
        // These two checks keep e - f + 1 and the last target index t + n - 1 within the integer
        // range.
        luaL_argcheck(L, f > 0 || e < LUA_MAXINTEGER + f, 3, "too many elements to move");
        const lua_Integer n = e - f + 1;
        luaL_argcheck(L, t <= LUA_MAXINTEGER - n + 1, 4, "destination wrap around");
        ElementCounter count{L};
        // Copying upward is right unless the target range starts inside the source range of the
        // same table. Moving 1 to 3 to position 2 that way would write element 1 over all of them.
        if (t > e || t <= f || (tt != 1 && !lua_compare(L, 1, tt, LUA_OPEQ))) {
            for (lua_Integer i = 0; i < n; i++) {
                lua_geti(L, 1, f + i);
                lua_seti(L, tt, t + i);
                count.tick();
            }
        } else {  // overlapping, moving up: from the end
            for (lua_Integer i = n - 1; i >= 0; i--) {
                lua_geti(L, 1, f + i);
                lua_seti(L, tt, t + i);
                count.tick();
            }
        }
    }
    lua_pushvalue(L, tt);
    return 1;
}

void add_field(lua_State* L, luaL_Buffer* b, lua_Integer i) {
    lua_geti(L, 1, i);
    if (!lua_isstring(L, -1))
        luaL_error(L, "invalid value (%s) at index %I in table for 'concat'", luaL_typename(L, -1), i);
    std::size_t n = 0;
    lua_tolstring(L, -1, &n);
    // Charged for each element, as a single one can be long.
    charge(L, string_units(n));
    luaL_addvalue(b);
}

int tab_concat(lua_State* L) {
    luaL_Buffer b;
    lua_Integer last = table_length(L, 1, kTabR);
    std::size_t lsep = 0;
    const char* sep = luaL_optlstring(L, 2, "", &lsep);
    lua_Integer i = luaL_optinteger(L, 3, 1);
    last = luaL_optinteger(L, 4, last);
    luaL_buffinit(L, &b);
    for (; i < last; i++) {
        add_field(L, &b, i);
        luaL_addlstring(&b, sep, lsep);
    }
    // The last element has no separator after it. Handling it outside the loop also keeps i from
    // passing the largest integer; when i started beyond last, nothing is added.
    if (i == last) add_field(L, &b, i);
    luaL_pushresult(&b);
    return 1;
}

int tab_unpack(lua_State* L) {
    lua_Integer i = luaL_optinteger(L, 2, 1);
    const lua_Integer e = lua_isnoneornil(L, 3) ? luaL_len(L, 1) : luaL_checkinteger(L, 3);
    if (i > e) return 0;
    // An unsigned difference, since e - i can exceed the signed range. It is one less than the
    // count, and is compared with INT_MAX before the increment so that the cast to int fits.
    lua_Unsigned n = static_cast<lua_Unsigned>(e) - static_cast<lua_Unsigned>(i);
    if (n >= static_cast<unsigned int>(INT_MAX) || !lua_checkstack(L, static_cast<int>(++n)))
        return luaL_error(L, "too many results to unpack");
    ElementCounter count{L};
    for (; i < e; i++) {
        lua_geti(L, 1, i);
        count.tick();
    }
    // The last element is read outside the loop, so i never has to go beyond e.
    lua_geti(L, 1, e);
    return static_cast<int>(n);
}

// The order of table.sort, one comparison at a time: the given function, or
// Lua's less-than. Its cost grows with the length of compared strings.
int sort_compare(lua_State* L) {
    std::size_t units = 1;
    if (lua_type(L, 1) == LUA_TSTRING && lua_type(L, 2) == LUA_TSTRING)
        units = string_units(std::min(lua_rawlen(L, 1), lua_rawlen(L, 2)));
    // Charged before the comparison; two strings cost by the shorter one, where a comparison has
    // to stop.
    charge(L, units);
    if (lua_isnil(L, lua_upvalueindex(1))) {
        lua_pushboolean(L, lua_compare(L, 1, 2, LUA_OPLT));
        return 1;
    }
    // Puts the script's function below the two values, so that it is called with them in their
    // order.
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

// The stock sort, with every comparison going through sort_compare; the
// arguments are checked first as the stock function checks them, so errors
// name the script's own arguments.
int tab_sort(lua_State* L) {
    const lua_Integer n = table_length(L, 1, kTabR | kTabW);
    if (n > 1) {
        luaL_argcheck(L, n < INT_MAX, 1, "array too big");
        if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
        // Cuts extra arguments or fills the slot with nil, which sort_compare reads as Lua's
        // less-than.
        lua_settop(L, 2);
        lua_pushvalue(L, 2);
        lua_pushcclosure(L, sort_compare, 1);
        lua_replace(L, 2);
        // A direct C call in the same frame: the stock sort finds the table at 1 and the counting
        // closure at 2, and leaves its results for this function's caller.
        return lua_tocfunction(L, lua_upvalueindex(1))(L);
    }
    return 0;
}

// ---------------------------------------------------------------- metered stock functions

// Work of a call whose cost grows with its arguments: one unit per argument
// and per 16 bytes of string arguments.
std::size_t cost_of_arguments(lua_State* L) {
    const int top = lua_gettop(L);
    std::size_t units = 1 + static_cast<std::size_t>(top);
    for (int i = 1; i <= top; ++i)
        if (lua_type(L, i) == LUA_TSTRING) units += lua_rawlen(L, i) / 16;
    // For example, format("%s", s) with 160 bytes in s costs 1 + 2 + 0 + 10 = 13 units.
    return units;
}

// One unit per byte of the first argument: the function pushes a value per
// byte or per character.
std::size_t cost_per_byte(lua_State* L) {
    return cost_of_arguments(L) + (lua_type(L, 1) == LUA_TSTRING ? lua_rawlen(L, 1) : 0);
}

// A full collection visits the whole heap.
std::size_t cost_of_collection(lua_State* L) {
    // The heap size comes in kilobytes, and 64 units for each make one unit per 16 bytes, the rate
    // used for strings. A heap of 1,024 KB costs 65,536 units, whatever option the script asked
    // for.
    return cost_of_arguments(L) + static_cast<std::size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 64;
}

template <std::size_t (*Cost)(lua_State*)>
int metered(lua_State* L) {
    // The stock function cannot be interrupted once it runs, so its cost is charged first. It is
    // called directly in this frame and so sees the script's arguments; this fits functions that
    // have no upvalues, since upvalue 1 here belongs to the wrapper.
    charge(L, Cost(L));
    return lua_tocfunction(L, lua_upvalueindex(1))(L);
}

// os.time() and os.date() without a time read the wall clock here: one that
// cannot be read raises, where the C library's time() would give 1970 on the
// controller.
void push_wall_clock_or_raise(lua_State* L, const char* who) {
    {
        // The reading and the message end their life with this block, before lua_error leaves the
        // function.
        const auto now = read_wall_clock();
        if (now) {
            lua_pushinteger(L, static_cast<lua_Integer>(now->tv_sec));
            return;
        }
        const std::string text = fmt::format("{}: the clock cannot be read: {}", who, now.error());
        lua_pushlstring(L, text.data(), text.size());
    }
    lua_error(L);
}

int os_time_checked(lua_State* L) {
    if (lua_isnoneornil(L, 1)) {
        push_wall_clock_or_raise(L, "os.time");
        return 1;
    }
    return lua_tocfunction(L, lua_upvalueindex(1))(L);
}

int os_date_checked(lua_State* L) {
    if (lua_isnoneornil(L, 2)) {
        // Leaves exactly the format, or nil in its place, so that the time pushed next becomes
        // argument 2.
        lua_settop(L, 1);
        push_wall_clock_or_raise(L, "os.date");
    }
    return metered<cost_of_arguments>(L);
}

// pcall: refused once the run has been stopped by its deadline.
int protected_call(lua_State* L) {
    // Tested on entry only: a pcall already under way still catches the time-out and returns, but
    // the script's next one is refused.
    if (g_meter.refuse_if_stopped) g_meter.refuse_if_stopped(L);
    return lua_tocfunction(L, lua_upvalueindex(1))(L);
}

// xpcall's message handler, in front of the script's own. Lua calls a message
// handler with the debug hook still switched off when the error came from the
// hook, as the time-out does, so the guard could never stop a handler run
// then. Once the run is stopped the script's handler is not called at all and
// the error goes on as it is; before that the handler runs with the hook on.
int message_handler(lua_State* L) {
    // Returns the error value itself, which is on the stack top as the handler's argument.
    if (g_meter.stopped && g_meter.stopped(L)) return 1;
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

int guarded_xpcall(lua_State* L) {
    if (g_meter.refuse_if_stopped) g_meter.refuse_if_stopped(L);
    // Checked here because argument 2 is about to become a closure, which would pass the stock
    // check whatever the script gave.
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_pushvalue(L, 2);
    lua_pushcclosure(L, message_handler, 1);
    lua_replace(L, 2);
    return lua_tocfunction(L, lua_upvalueindex(1))(L);
}

// Replaces field `name` of the table on the stack top with fn, which gets the
// stock function as its upvalue.
void wrap(lua_State* L, const char* name, lua_CFunction fn) {
    // A missing field, or one that is not a C function, is left as it was, since the wrappers can
    // only call C functions directly.
    if (lua_getfield(L, -1, name) != LUA_TFUNCTION || !lua_tocfunction(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushcclosure(L, fn, 1);
    lua_setfield(L, -2, name);
}

// Sets the field whether or not it existed; these functions do not need the stock one.
void replace(lua_State* L, const char* name, lua_CFunction fn) {
    lua_pushcfunction(L, fn);
    lua_setfield(L, -2, name);
}

}  // namespace

// To be called once per state, before scripts run. A second call would make a wrapper the upvalue
// of a wrapper, and the direct call would then enter the same function without end.
void lua_guard_library(lua_State* L, const LuaWorkMeter& meter) {
    g_meter = meter;
    // The value is pushed even when it is no table, so the pop after the block is always needed.
    // Method calls such as s:find() look in this same table and get the new functions too.
    if (lua_getglobal(L, "string") == LUA_TTABLE) {
        replace(L, "find", str_find);
        replace(L, "match", str_match);
        replace(L, "gmatch", str_gmatch);
        replace(L, "gsub", str_gsub);
        replace(L, "rep", str_rep);
        for (const char* name : {"format", "lower", "upper", "reverse", "sub", "pack", "unpack", "packsize"})
            wrap(L, name, metered<cost_of_arguments>);
        wrap(L, "byte", metered<cost_per_byte>);
        wrap(L, "char", metered<cost_of_arguments>);
    }
    lua_pop(L, 1);
    if (lua_getglobal(L, "table") == LUA_TTABLE) {
        replace(L, "insert", tab_insert);
        replace(L, "remove", tab_remove);
        replace(L, "move", tab_move);
        replace(L, "concat", tab_concat);
        replace(L, "unpack", tab_unpack);
        // Wrapped instead of replaced, because tab_sort hands the sorting itself to the stock
        // function.
        wrap(L, "sort", tab_sort);
        wrap(L, "pack", metered<cost_of_arguments>);
    }
    lua_pop(L, 1);
    if (lua_getglobal(L, "utf8") == LUA_TTABLE) {
        wrap(L, "char", metered<cost_of_arguments>);
        wrap(L, "codepoint", metered<cost_per_byte>);
        for (const char* name : {"len", "offset"}) wrap(L, name, metered<cost_of_arguments>);
    }
    lua_pop(L, 1);
    if (lua_getglobal(L, "os") == LUA_TTABLE) {
        wrap(L, "date", os_date_checked);
        wrap(L, "time", os_time_checked);
    }
    lua_pop(L, 1);
    // The basic functions are fields of the global table, which takes the place of a library table
    // for wrap.
    lua_pushglobaltable(L);
    for (const char* name : {"tonumber", "select", "print"}) wrap(L, name, metered<cost_of_arguments>);
    wrap(L, "collectgarbage", metered<cost_of_collection>);
    wrap(L, "pcall", protected_call);
    wrap(L, "xpcall", guarded_xpcall);
    lua_pop(L, 1);
}

}  // namespace tavik::rules
