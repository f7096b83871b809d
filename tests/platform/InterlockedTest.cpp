/*
 * Checks the return values of the Interlocked functions and their atomicity under contention.
 * Tables and chained calls cover the single-threaded rules first; the last test then has eight
 * threads update two shared counters at once.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ThreadHelpers.h"
#include "platform/Win32.h"

namespace {

TEST(Interlocked, OperationsReturnTheDocumentedValue) {
    struct Case {
        const char* what;
        LONG start;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        LONG (*operation)(LONG volatile*);
        LONG returned;
        LONG after;
    } cases[] = {
        {"increment gives the new value", 41,
         [](LONG volatile* v) { return InterlockedIncrement(v); }, 42, 42},
        {"decrement gives the new value", 0,
         [](LONG volatile* v) { return InterlockedDecrement(v); }, -1, -1},
        {"exchange gives the old value", 7,
         [](LONG volatile* v) { return InterlockedExchange(v, 9); }, 7, 9},
        {"exchange-add gives the old value", 7,
         [](LONG volatile* v) { return InterlockedExchangeAdd(v, -3); }, 7, 4},
        {"compare-exchange swaps on a match", 5,
         [](LONG volatile* v) { return InterlockedCompareExchange(v, 8, 5); }, 5, 8},
        {"compare-exchange keeps on a mismatch", 6,
         [](LONG volatile* v) { return InterlockedCompareExchange(v, 8, 5); }, 6, 6},
        {"increment wraps like the machine word", 0x7FFFFFFF,
         [](LONG volatile* v) { return InterlockedIncrement(v); }, LONG(0x80000000),
         LONG(0x80000000)},
        {"decrement wraps like the machine word", LONG(0x80000000),
         [](LONG volatile* v) { return InterlockedDecrement(v); }, 0x7FFFFFFF, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        // A fresh variable for each row, so no case depends on the one before it.
        LONG volatile value = c.start;
        EXPECT_EQ(c.operation(&value), c.returned) << c.what;
        EXPECT_EQ(value, c.after) << c.what;
    }
}

// The calls form a chain in which each one works on the value the previous one left, so their
// order matters. Starting at 2 to the power of 40 exposes an operation that handles only 32 bits.
TEST(Interlocked, WideAndPointerFormsFollowTheSameRules) {
    LONG64 volatile wide = LONG64(1) << 40;
    EXPECT_EQ(InterlockedIncrement64(&wide), (LONG64(1) << 40) + 1);
    EXPECT_EQ(InterlockedDecrement64(&wide), LONG64(1) << 40);
    EXPECT_EQ(InterlockedExchangeAdd64(&wide, 5), LONG64(1) << 40);
    EXPECT_EQ(InterlockedExchange64(&wide, -1), (LONG64(1) << 40) + 5);
    // Both compare-exchange calls return the old value -1, whether or not they swap. Only the
    // final check for 3 shows that the second one, whose comparand matched, stored its value.
    EXPECT_EQ(InterlockedCompareExchange64(&wide, 3, 2), -1);
    EXPECT_EQ(InterlockedCompareExchange64(&wide, 3, -1), -1);
    EXPECT_EQ(wide, 3);

    int a = 0, b = 0;
    PVOID volatile pointer = &a;
    EXPECT_EQ(InterlockedCompareExchangePointer(&pointer, &b, nullptr), &a);
    EXPECT_EQ(pointer, &a);
    EXPECT_EQ(InterlockedCompareExchangePointer(&pointer, &b, &a), &a);
    EXPECT_EQ(InterlockedExchangePointer(&pointer, nullptr), &b);
    EXPECT_EQ(pointer, nullptr);
}

TEST(Interlocked, IncrementsFromManyThreadsAreNeverLost) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 50000;
    LONG volatile counter = 0;
    LONG64 volatile wide = 0;
    // A manual-reset event, initially unset: one SetEvent releases all waiting threads together,
    // so their loops overlap instead of running one after another.
    kerneltest::ScopedHandle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::vector<kerneltest::ScopedHandle> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The lambda uses the counters and the event by reference, so the threads must be joined
        // before these locals go out of scope.
        threads.emplace_back(kerneltest::StartThread([&] {
            WaitForSingleObject(go.get(), kerneltest::kLongWait);
            for (int i = 0; i < kRounds; ++i) {
                InterlockedIncrement(&counter);
                InterlockedExchangeAdd64(&wide, 2);
            }
            return DWORD(0);
        }));
    }
    SetEvent(go.get());
    for (auto& thread : threads) kerneltest::JoinThread(thread.get());
    // 8 threads times 50000 rounds make 400000, and the wide counter, raised by 2 each round,
    // reaches 800000. One lost update would leave a total short.
    EXPECT_EQ(counter, kThreads * kRounds);
    EXPECT_EQ(wide, LONG64(2) * kThreads * kRounds);
}

}  // namespace
