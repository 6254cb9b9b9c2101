/*
 * Exercises the runtime helpers: timestamp differences, millisecond waits, the random generator,
 * field splitting, integer parsing, bounded formatting and scanning, UDP socket open and close, a
 * join with a time limit, and a re-entrant lock. The random tests draw inside a fresh std::thread,
 * because a new thread starts the generator from the state-1 sequence checked below. Timing tests
 * check windows, not exact values, since scheduling adds delay.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "runtime.h"

TEST(Runtime, ElapsedUs) {
    MicroTime now;
    now_timeval(&now);
    // A stamp with zero seconds, one a second in the future, and one whose seconds are negative as
    // a signed value all give 0.
    EXPECT_EQ(elapsed_us(MicroTime{0, 5}), 0);
    EXPECT_EQ(elapsed_us(MicroTime{now.seconds + 1, 0}), 0);
    EXPECT_EQ(elapsed_us(MicroTime{0x80000001u, 0}), 0);  // negative as signed
    MicroTime past = now;
    past.seconds -= 1;
    // Takes off another half second, borrowing a second when micros is under 500000, so past is
    // 1.5 s before now; e.g. {100, 200000} becomes {98, 700000}.
    if (past.micros >= 500000) past.micros -= 500000; else { past.seconds -= 1; past.micros += 500000; }
    int32_t e = elapsed_us(past);
    // The upper bound leaves 0.1 s for delay between the two clock reads.
    EXPECT_GE(e, 1500000);
    EXPECT_LT(e, 1600000);
    // Differences over 2147 s wrap to negative values.
    EXPECT_LT(elapsed_us(MicroTime{now.seconds - 3000, now.micros}), 0);
}

TEST(Runtime, WaitUsWholeMilliseconds) {
    auto t0 = std::chrono::steady_clock::now();
    // 999 us is under one whole millisecond, so this wait must return almost at once (under 500
    // us); 50000 us is 50 ms and must take at least that long.
    wait_us(999);
    auto t1 = std::chrono::steady_clock::now();
    wait_us(50000);
    auto t2 = std::chrono::steady_clock::now();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count(), 500);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(t2 - t1).count(), 50000);
}

TEST(Runtime, UnseededThreadDrawsTheRuntimeSequence) {
    // The runtime's generator with state 1 yields 41, 18467, 6334, 26500, 19169.
    // random_range(0, 32768) returns them unchanged (span * r / 32768).
    uint32_t got[5];
    std::thread([&] {
        // Bounds may come in either order (see RandomRangeBounds), so the span here is 32768.
        for (auto &g : got) g = random_range(32768, 0);
    }).join();
    const uint32_t want[5] = {41, 18467, 6334, 26500, 19169};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], want[i]) << i;
}

TEST(Runtime, RandomRangeBounds) {
    std::thread([] {
        // Equal bounds return that bound.
        EXPECT_EQ(random_range(7, 7), 7u);
        uint32_t lo = UINT32_MAX, hi = 0;
        for (int i = 0; i < 20000; ++i) {
            // Either argument order gives the low bound inclusive and the high bound exclusive.
            uint32_t v = (i & 1) ? random_range(65000, 2000) : random_range(2000, 65000);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            ASSERT_GE(v, 2000u);
            ASSERT_LT(v, 65000u);
            uint32_t w = random_range(5, 60);
            ASSERT_GE(w, 5u);
            ASSERT_LE(w, 59u);
        }
        // With 20000 draws over 63000 values, about 32 are expected below 2100 and about 63 above
        // 64800, so a miss points to a skewed range.
        EXPECT_LT(lo, 2100u);
        EXPECT_GT(hi, 64800u);
    }).join();
}

TEST(Runtime, SplitFields) {
    struct Case {
        const char *text;
        char sep;
        int capacity;
        std::vector<std::string> want;
    } cases[] = {
        {"", '|', 10, {}},
        {"abc", '|', 10, {"abc"}},
        {"1.1.1.1,,2.2.2.2", ',', 10, {"1.1.1.1", "", "2.2.2.2"}},
        {"a|b|", '|', 10, {"a", "b", ""}},
        {"a|b|c|d", '|', 2, {"a", "b|c|d"}},  // the last stored field keeps the rest
    };
    for (const auto &c : cases) {
        char buf[64];
        // split_fields writes terminators into its input, so each case splits a writable copy.
        strcpy(buf, c.text);
        char *f[10];
        // Empty text gives no fields, a trailing separator gives a trailing empty field, and
        // capacity caps the count.
        int n = split_fields(buf, f, c.capacity, c.sep);
        ASSERT_EQ(n, int(c.want.size())) << c.text;
        for (int i = 0; i < n; ++i) EXPECT_EQ(f[i], c.want[i]) << c.text;
    }
    char *f[2];
    // Null text yields zero fields.
    EXPECT_EQ(split_fields(nullptr, f, 2, '|'), 0);
}

TEST(Runtime, ParseIntAndTextHelpers) {
    // Null, empty or non-numeric input gives 0; otherwise an optional sign and leading digits are
    // read up to the first non-digit.
    EXPECT_EQ(parse_int(nullptr), 0);
    EXPECT_EQ(parse_int(""), 0);
    EXPECT_EQ(parse_int("x12"), 0);
    EXPECT_EQ(parse_int("-12abc"), -12);
    EXPECT_EQ(parse_int("+7|"), 7);
    char small[5];
    // Like snprintf: returns the full length 8 but stores only 4 characters and the terminator.
    EXPECT_EQ(text_format(small, sizeof small, "%s", "abcdefgh"), 8);
    EXPECT_STREQ(small, "abcd");
    char word[4];
    // The width of 3 keeps "abc" within the 4-byte buffer; the result counts the conversions made.
    EXPECT_EQ(text_scan("abcdefg|1", "%3[a-z]", word), 1);
    EXPECT_STREQ(word, "abc");
}

TEST(Runtime, SocketsAndClose) {
    int s = 0;
    // A random port may be taken, so up to 50 are tried; success is a descriptor above the three
    // standard ones.
    for (int i = 0; i < 50 && s <= 0; ++i) s = udp_open4(uint16_t(random_range(20000, 60000)));
    ASSERT_GT(s, 2);
    EXPECT_EQ(set_nonblocking(s), 0);
    // udp_close zeroes the handle, also when it holds a negative value.
    udp_close(&s);
    EXPECT_EQ(s, 0);
    int neg = -2;
    udp_close(&neg);
    EXPECT_EQ(neg, 0);
    // IPv6 may be missing on the host, so either outcome passes.
    int v6 = udp_open6(0);
    if (v6 > 0) udp_close(&v6);
    else EXPECT_LE(v6, 0);
}

TEST(Runtime, ThreadJoinGivesUpAfterTwoSeconds) {
    // Static, so the captureless lambda passed as a thread function can still read it.
    static std::atomic<bool> stop{false};
    ThreadHandle *h = nullptr;
    thread_start(&h, [](void *) -> void * {
        while (!stop) wait_us(10000);
        return nullptr;
    }, nullptr);
    ASSERT_NE(h, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    // The join gives up after about 2 s (window 1.9 to 3 s) and clears h while the thread keeps
    // running.
    thread_join(h);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 3000);
    EXPECT_EQ(h, nullptr);
    // Lets the abandoned thread leave its polling loop.
    stop = true;
    wait_us(50000);  // the abandoned thread ends and frees its handle
}

TEST(Runtime, LockIsReentrant) {
    Lock l;
    lock_init(l);
    lock_enter(l);
    // A second enter on the same thread must not block.
    lock_enter(l);
    lock_leave(l);
    lock_leave(l);
    // Only after as many leaves as enters is the mutex free for try_lock.
    EXPECT_TRUE(l.m.try_lock());
    l.m.unlock();
}
