// The retry rules without libcurl or a store: attempt outcomes in, the
// transport's next move out (send again or not, the wait, a fresh connection,
// the rewind, the answer), in tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AtmosRestHeader.h"
#include "CurlRetry.h"
#include "sts_status.h"

namespace {

// Outcomes of one attempt as libcurl and the classification leave them.
AttemptOutcome outcome(int status, int curlResult, long httpCode, int sends) {
    return AttemptOutcome{status, curlResult, httpCode, sends};
}
// The connection closed after the request went out, without an answer.
AttemptOutcome dropped() { return outcome(STS_ENET, 52, 0, 1); }
// Nothing listens: the request never left.
AttemptOutcome connectRefused() { return outcome(STS_ENET, 7, 0, 0); }
AttemptOutcome timedOut(int sends) { return outcome(STS_EABORT, 28, 0, sends); }
AttemptOutcome answered(int status, long httpCode) { return outcome(status, 0, httpCode, 1); }
AttemptOutcome overflowed() {
    AttemptOutcome o = answered(STS_ESOFTWARE, 200);
    o.overflow = true;
    return o;
}

const char* nameOf(FailureClass failure) {
    switch (failure) {
        case FailureClass::None: return "None";
        case FailureClass::Network: return "Network";
        case FailureClass::Timeout: return "Timeout";
        case FailureClass::ServerError: return "ServerError";
        case FailureClass::Busy: return "Busy";
        case FailureClass::Refused: return "Refused";
    }
    return "?";
}

TEST(CurlRetryKinds, OnlyABarePostToObjectsIsACreate) {
    struct Case {
        int method;
        const char* path;
        RequestKind expected;
    };
    const Case cases[] = {
        {HTTP_POST, "/rest/objects", RequestKind::Create},
        {HTTP_POST, "/rest/objects/4b00fffe?metadata/user", RequestKind::Other},  // metadata update
        {HTTP_POST, "/rest/objects?listabletags", RequestKind::Other},
        {HTTP_GET, "/rest/objects", RequestKind::Other},  // a listing
        {HTTP_PUT, "/rest/objects/4b00fffe", RequestKind::Other},
        {HTTP_HEAD, "/rest/objects/4b00fffe", RequestKind::Other},
        {HTTP_DELETE, "/rest/objects/4b00fffe", RequestKind::Delete},
        {HTTP_DELETE, "/rest/objects", RequestKind::Delete},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(requestKindOf(c.method, c.path), c.expected) << c.method << " " << c.path;
    }
}

TEST(CurlRetryClassifier, ClassAndWhetherTheStoreMayHaveActed) {
    struct Case {
        const char* name;
        AttemptOutcome outcome;
        FailureClass failure;
        bool reached;
    };
    const Case cases[] = {
        {"nothing listens", connectRefused(), FailureClass::Network, false},
        {"no such host", outcome(STS_ENET, 6, 0, 0), FailureClass::Network, false},
        {"no such proxy", outcome(STS_ENET, 5, 0, 0), FailureClass::Network, false},
        // The request only goes out once the handshake is done.
        {"handshake failed", outcome(STS_ENET, 35, 0, 1), FailureClass::Network, false},
        {"closed without an answer", dropped(), FailureClass::Network, true},
        {"receive failed", outcome(STS_ENET, 56, 0, 1), FailureClass::Network, true},
        {"send failed", outcome(STS_ENET, 55, 0, 1), FailureClass::Network, true},
        {"direct read cut short", outcome(STS_ENET, 23, 0, 1), FailureClass::Network, true},
        {"libcurl's own resend refused", outcome(STS_ENET, 42, 0, 2), FailureClass::Network, true},
        {"timed out after sending", timedOut(1), FailureClass::Timeout, true},
        {"timed out before sending", timedOut(0), FailureClass::Timeout, false},
        {"internal error", answered(STS_ESOFTWARE, 500), FailureClass::ServerError, true},
        {"unavailable", answered(STS_ESOFTWARE, 503), FailureClass::ServerError, true},
        {"busy", answered(STS_EBUSY, 500), FailureClass::Busy, true},
        {"bad request", answered(STS_EINVAL, 400), FailureClass::Refused, false},
        {"gateway time-out", answered(STS_EINVAL, 504), FailureClass::Refused, true},
        {"forbidden", answered(STS_EACCESS, 403), FailureClass::Refused, false},
        // An answer of another range than asked counts as cut, but the store
        // answered it and did nothing.
        {"wrong range", answered(STS_ENET, 206), FailureClass::Network, false},
        {"not found", answered(STS_ENOOBJ, 404), FailureClass::None, false},
        {"credentials refused", answered(STS_EAUTH, 401), FailureClass::None, false},
        {"exists", answered(STS_EEXIST, 409), FailureClass::None, false},
        {"certificate refused", outcome(STS_ESYS, 60, 0, 0), FailureClass::None, false},
        {"answer past its bound", overflowed(), FailureClass::None, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AttemptClass attempt = classifyAttempt(c.outcome);
        EXPECT_EQ(attempt.status, c.outcome.status);
        EXPECT_STREQ(nameOf(attempt.failure), nameOf(c.failure));
        EXPECT_EQ(attempt.mayHaveReachedStore, c.reached);
    }
}

TEST(CurlRetryClassifier, LibcurlSendsEachAttemptOnceAndARefusedResendIsANetworkFailure) {
    EXPECT_TRUE(ResendRule::libcurlMaySend(1));
    EXPECT_FALSE(ResendRule::libcurlMaySend(2));
    EXPECT_EQ(statusOfCurlResult(42, true), STS_ENET);
    // Aborted by a callback for any other reason is no network failure.
    EXPECT_EQ(statusOfCurlResult(42, false), STS_ESYS);
    EXPECT_EQ(statusOfCurlResult(7, true), STS_ENET);
    EXPECT_EQ(statusOfCurlResult(28, false), STS_EABORT);
    EXPECT_EQ(statusOfCurlResult(0, false), STS_EOK);
}

// One class failing again and again: the waits before its retries, then
// the end of its budget.
TEST(CurlRetryBudget, EachClassAlone) {
    struct Case {
        FailureClass failure;
        std::vector<int> waits;  // one per retry; the next failure ends the request
        bool fresh;
    };
    const Case cases[] = {
        {FailureClass::Network, {2, 4, 8, 16, 32, 60, 60, 60}, true},
        {FailureClass::Timeout, {0, 0}, true},
        {FailureClass::ServerError, {2, 4, 8, 16, 32, 60}, false},
        {FailureClass::Busy, {2, 2, 2, 2, 2, 2, 2, 2, 2}, false},
        {FailureClass::Refused, {2, 2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(nameOf(c.failure));
        RetryBudget budget(300, false);
        const int retries = static_cast<int>(c.waits.size());
        for (int i = 0; i < retries; ++i) {
            const RetryBudget::Step step = budget.draw(c.failure);
            EXPECT_TRUE(step.again) << "retry " << i;
            EXPECT_EQ(step.left, retries - i);
            EXPECT_EQ(step.waitSeconds, c.waits[i]) << "retry " << i;
            EXPECT_EQ(step.freshConnection, c.fresh);
        }
        const RetryBudget::Step last = budget.draw(c.failure);
        EXPECT_FALSE(last.again);
        EXPECT_EQ(last.left, 0);
        EXPECT_EQ(last.waitSeconds, 0);
        EXPECT_FALSE(last.connectTimeoutChanged);
    }
}

// Failures of several classes in one request.
TEST(CurlRetryBudget, ClassesKeepTheirOwnBudgetsAndBackOffs) {
    using F = FailureClass;
    struct Case {
        const char* name;
        std::vector<F> failures;
        std::vector<int> waits;  // -1: the request ends there
    };
    const Case cases[] = {
        {"two back-offs", {F::Network, F::ServerError, F::Network, F::ServerError}, {2, 2, 4, 4}},
        {"fixed waits after a back-off", {F::Network, F::Network, F::Busy, F::Refused}, {2, 4, 2, 2}},
        {"refused and busy do not share", {F::Refused, F::Busy, F::Refused, F::Busy, F::Refused}, {2, 2, 2, 2, -1}},
        {"others left do not extend a spent class", {F::Timeout, F::Network, F::Timeout, F::Timeout}, {0, 2, 0, -1}},
        {"eight network retries, then a time-out still has its two",
         {F::Network, F::Network, F::Network, F::Network, F::Network, F::Network, F::Network, F::Network, F::Timeout,
          F::Timeout, F::Timeout},
         {2, 4, 8, 16, 32, 60, 60, 60, 0, 0, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RetryBudget budget(300, false);
        for (size_t i = 0; i < c.failures.size(); ++i) {
            const RetryBudget::Step step = budget.draw(c.failures[i]);
            EXPECT_EQ(step.again, c.waits[i] >= 0) << "failure " << i;
            if (step.again) {
                EXPECT_EQ(step.waitSeconds, c.waits[i]) << "failure " << i;
            }
        }
    }
}

// The connect time-out of each next attempt, after network failures in a row.
TEST(CurlRetryBudget, ConnectTimeOutShortensBeforeEveryNetworkRetry) {
    struct Case {
        long connectTimeout;
        bool proxy;
        std::vector<long> next;  // after retries 1..8
    };
    const Case cases[] = {
        {30, false, {10, 1, 1, 1, 1, 1, 1, 1}},
        {300, false, {280, 260, 240, 220, 200, 180, 160, 140}},
        {10, true, {5, 2, 1, 0, 0, 0, 0, 0}},
        {300, true, {150, 75, 37, 18, 9, 4, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.connectTimeout) + (c.proxy ? " through a proxy" : " direct"));
        RetryBudget budget(c.connectTimeout, c.proxy);
        for (long expected : c.next) {
            const RetryBudget::Step step = budget.draw(FailureClass::Network);
            EXPECT_TRUE(step.connectTimeoutChanged);
            EXPECT_EQ(step.connectTimeoutSeconds, expected);
            EXPECT_EQ(budget.connectTimeoutSeconds(), expected);
        }
        // The last failure ends the request and leaves the time-out.
        EXPECT_FALSE(budget.draw(FailureClass::Network).connectTimeoutChanged);
        EXPECT_EQ(budget.connectTimeoutSeconds(), c.next.back());
    }
    // Only a network failure shortens it.
    for (FailureClass other :
         {FailureClass::Timeout, FailureClass::ServerError, FailureClass::Busy, FailureClass::Refused}) {
        RetryBudget budget(30, false);
        const RetryBudget::Step step = budget.draw(other);
        EXPECT_FALSE(step.connectTimeoutChanged) << nameOf(other);
        EXPECT_EQ(budget.connectTimeoutSeconds(), 30) << nameOf(other);
    }
}

// What the transport does after a failed attempt of a request of a kind,
// after earlier failed attempts of the same request.
struct DecisionCase {
    const char* name;
    RequestKind kind;
    bool probe;
    std::vector<AttemptOutcome> earlier;
    AttemptOutcome last;
    ResendVerdict verdict;
    bool sendsAgain;
    int wait;
    bool fresh;
    bool rewound;
    bool inDoubt;  // afterwards
};

std::vector<AttemptOutcome> times(int n, const AttemptOutcome& o) { return std::vector<AttemptOutcome>(n, o); }

const DecisionCase kDecisions[] = {
    // name, kind, probe, earlier, last, verdict, sendsAgain, wait, fresh, rewound, inDoubt
    {"read dropped", RequestKind::Other, false, {}, dropped(), ResendVerdict::Retry, true, 2, true, true, true},
    {"read refused a connection", RequestKind::Other, false, {}, connectRefused(), ResendVerdict::Retry, true, 2, true,
     true, false},
    {"read timed out", RequestKind::Other, false, {}, timedOut(1), ResendVerdict::Retry, true, 0, true, true, true},
    {"read met an internal error", RequestKind::Other, false, {}, answered(STS_ESOFTWARE, 500), ResendVerdict::Retry,
     true, 2, false, true, true},
    {"internal error after network failures", RequestKind::Other, false, times(2, dropped()),
     answered(STS_ESOFTWARE, 500), ResendVerdict::Retry, true, 2, false, true, true},
    {"busy", RequestKind::Other, false, {}, answered(STS_EBUSY, 500), ResendVerdict::Retry, true, 2, false, true, true},
    {"refused", RequestKind::Other, false, {}, answered(STS_EACCESS, 403), ResendVerdict::Retry, true, 2, false, true,
     false},
    {"last network attempt: rewound, not sent", RequestKind::Other, false, times(8, dropped()), dropped(),
     ResendVerdict::Retry, false, 0, false, true, true},
    {"read not found", RequestKind::Other, false, {}, answered(STS_ENOOBJ, 404), ResendVerdict::End, false, 0, false,
     false, false},
    {"read not found after a drop", RequestKind::Other, false, {dropped()}, answered(STS_ENOOBJ, 404),
     ResendVerdict::End, false, 0, false, false, true},
    {"credentials refused", RequestKind::Other, false, {}, answered(STS_EAUTH, 401), ResendVerdict::End, false, 0,
     false, false, false},
    {"certificate refused", RequestKind::Other, false, {}, outcome(STS_ESYS, 60, 0, 0), ResendVerdict::End, false, 0,
     false, false, false},
    {"answer past its bound", RequestKind::Other, false, {}, overflowed(), ResendVerdict::End, false, 0, false, false,
     false},

    {"create dropped, no probe", RequestKind::Create, false, {}, dropped(), ResendVerdict::EndUnsafe, false, 0, false,
     false, false},
    {"create dropped, probe", RequestKind::Create, true, {}, dropped(), ResendVerdict::RetryAfterProbe, true, 2, true,
     true, true},
    {"create met an internal error, no probe", RequestKind::Create, false, {}, answered(STS_ESOFTWARE, 500),
     ResendVerdict::EndUnsafe, false, 0, false, false, false},
    {"create busy, probe", RequestKind::Create, true, {}, answered(STS_EBUSY, 500), ResendVerdict::RetryAfterProbe,
     true, 2, false, true, true},
    {"create timed out after sending, probe", RequestKind::Create, true, {}, timedOut(1),
     ResendVerdict::RetryAfterProbe, true, 0, true, true, true},
    {"create that never left, no probe", RequestKind::Create, false, {}, connectRefused(), ResendVerdict::Retry, true,
     2, true, true, false},
    {"create that never left, probe not asked", RequestKind::Create, true, {}, connectRefused(), ResendVerdict::Retry,
     true, 2, true, true, false},
    {"create timed out before sending", RequestKind::Create, false, {}, timedOut(0), ResendVerdict::Retry, true, 0,
     true, true, false},
    {"create refused by the store", RequestKind::Create, false, {}, answered(STS_EINVAL, 400), ResendVerdict::Retry,
     true, 2, false, true, false},
    {"create refused, then dropped, no probe", RequestKind::Create, false, {answered(STS_EINVAL, 400)}, dropped(),
     ResendVerdict::EndUnsafe, false, 0, false, false, false},
    {"create dropped to the end of the budget, probe", RequestKind::Create, true, times(8, dropped()), dropped(),
     ResendVerdict::RetryAfterProbe, false, 0, false, true, true},

    {"delete dropped", RequestKind::Delete, false, {}, dropped(), ResendVerdict::Retry, true, 2, true, true, true},
    {"delete not found after a drop", RequestKind::Delete, false, {dropped()}, answered(STS_ENOOBJ, 404),
     ResendVerdict::EndGone, false, 0, false, false, true},
    {"delete not found after an internal error", RequestKind::Delete, false, {answered(STS_ESOFTWARE, 500)},
     answered(STS_ENOOBJ, 404), ResendVerdict::EndGone, false, 0, false, false, true},
    {"delete not found after a refusal", RequestKind::Delete, false, {answered(STS_EINVAL, 400)},
     answered(STS_ENOOBJ, 404), ResendVerdict::End, false, 0, false, false, false},
    {"delete not found after a connection refused", RequestKind::Delete, false, {connectRefused()},
     answered(STS_ENOOBJ, 404), ResendVerdict::End, false, 0, false, false, false},
    {"delete not found at once", RequestKind::Delete, false, {}, answered(STS_ENOOBJ, 404), ResendVerdict::End, false,
     0, false, false, false},
};

const char* nameOf(ResendVerdict verdict) {
    switch (verdict) {
        case ResendVerdict::End: return "End";
        case ResendVerdict::Retry: return "Retry";
        case ResendVerdict::RetryAfterProbe: return "RetryAfterProbe";
        case ResendVerdict::EndUnsafe: return "EndUnsafe";
        case ResendVerdict::EndGone: return "EndGone";
    }
    return "?";
}

TEST(CurlRetryRules, DecisionAfterAFailedAttempt) {
    for (const DecisionCase& c : kDecisions) {
        SCOPED_TRACE(c.name);
        RetryRules rules(c.kind, c.probe, 300, false);
        for (const AttemptOutcome& earlier : c.earlier) {
            // Each earlier attempt went out again (a probe, where asked, found nothing).
            ASSERT_TRUE(rules.afterFailure(earlier).sendsAgain());
        }
        const RetryDecision decision = rules.afterFailure(c.last);
        EXPECT_STREQ(nameOf(decision.verdict), nameOf(c.verdict));
        EXPECT_EQ(decision.sendsAgain(), c.sendsAgain);
        EXPECT_EQ(decision.drewBudget, c.rewound);
        EXPECT_EQ(decision.step.waitSeconds, c.wait);
        EXPECT_EQ(decision.step.freshConnection, c.fresh);
        EXPECT_EQ(rules.reachedBefore(), c.inDoubt);
    }
}

// Two requests never share a budget or a back-off.
TEST(CurlRetryRules, EveryRequestHasItsOwnBudget) {
    RetryRules first(RequestKind::Other, false, 300, false);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(first.afterFailure(dropped()).sendsAgain());
    RetryRules second(RequestKind::Other, false, 300, false);
    const RetryDecision decision = second.afterFailure(dropped());
    EXPECT_TRUE(decision.sendsAgain());
    EXPECT_EQ(decision.step.waitSeconds, 2);
    EXPECT_EQ(decision.step.left, 8);
    EXPECT_FALSE(first.afterFailure(dropped()).sendsAgain());
}

}  // namespace
