// The retry rules of the transport, apart from libcurl and the store: what one
// failed attempt was (its failure class, and whether the store may have acted
// on it), the budgets and waits of one request, and which kinds of request
// may be sent again at all. They decide; CurlRequest logs, waits, rewinds its
// buffers, opens new connections and asks a create's probe.
#pragma once

#include <string>

// What decides whether a failed request may be sent again, and how.
enum class RequestKind {
    Create,  // makes a new object each time it reaches the store
    Delete,  // a second one that reaches the store finds nothing
    Other,   // reads, and writes that land the same way every time
};

// A create names no object and asks for nothing else: a POST to
// "/rest/objects" alone.
RequestKind requestKindOf(int method, const std::string& resourcePath);

// The classes of failure that are retried, each within a budget of its own;
// None for an answer that is final.
enum class FailureClass { None, Network, Timeout, ServerError, Busy, Refused };

// libcurl's result of an attempt as a host status. A resend of its own that
// the transport refused ends the attempt as "aborted by callback": for the
// rules that is a connection that closed without an answer.
int statusOfCurlResult(int curlResult, bool resendRefused);

// One ended attempt, as far as the rules need to know it.
struct AttemptOutcome {
    int status = 0;        // its host status
    int curlResult = 0;    // libcurl's result (0: an answer came)
    long httpCode = 0;     // the answer's HTTP status, when libcurl's result is 0
    int sends = 0;         // times libcurl was about to send the request
    bool overflow = false; // the answer passed its bound: fetching it again would too
};

struct AttemptClass {
    int status = 0;
    FailureClass failure = FailureClass::None;
    // Only a request that never left, or that the store answered below 500,
    // surely did nothing; anything else (a time-out, a connection that
    // closed, an error of the store itself) may have been applied.
    bool mayHaveReachedStore = false;
};

AttemptClass classifyAttempt(const AttemptOutcome& outcome);

// How the log tells of a retry of a class, and of its spent budget. The retry
// line is a format of the attempts left, then of the wait where namesWait.
struct FailureLines {
    const char* retry;
    bool namesWait;
    const char* spent;
};
const FailureLines& linesOf(FailureClass failure);

// The budgets and waits of one request: attempts per failure class, never
// refilled, so a request ends at the first class that runs out; back-offs of
// the network and server-error classes, each doubled after its retries up
// to a ceiling; and the connect time-out, shortened before every network
// retry (faster through a proxy).
class RetryBudget {
public:
    static constexpr int kNetworkBudget = 9;
    static constexpr int kTimeoutBudget = 3;
    static constexpr int kBusyBudget = 10;
    static constexpr int kServerErrorBudget = 7;
    static constexpr int kRefusedBudget = 3;
    static constexpr int kFirstBackoffSeconds = 2;
    static constexpr int kFixedWaitSeconds = 2;
    static constexpr int kBackoffCeilingSeconds = 60;

    RetryBudget() : RetryBudget(0, false) {}
    RetryBudget(long connectTimeoutSeconds, bool throughProxy);

    // What one failure of a class draws from its budget.
    struct Step {
        bool again = false;  // the class has attempts left: the request goes out again
        int left = 0;        // attempts of the class left after this one
        int waitSeconds = 0; // before the next attempt; 0: none
        bool freshConnection = false;  // the failed connection is not trusted again
        bool connectTimeoutChanged = false;
        long connectTimeoutSeconds = 0;  // of the next attempt
    };
    // failure is one of the retried classes.
    Step draw(FailureClass failure);

    long connectTimeoutSeconds() const { return connectTimeout_; }

private:
    static constexpr int kClasses = 5;
    int left_[kClasses];
    int wait_[kClasses];
    long connectTimeout_;
    bool throughProxy_;
};

enum class ResendVerdict {
    End,              // the failure is final: the request answers it
    Retry,            // sent again while the class budget lasts
    RetryAfterProbe,  // a create that may have reached the store: sent again only when its probe finds nothing
    EndUnsafe,        // a create that may have reached the store, with no probe to tell: never sent again
    EndGone,          // a delete that meets "not found" after an attempt that may have applied it: answers 0
};

// Which requests may go out again after a failure, from their kind alone:
// a create sent again blindly after it reached the store makes a second
// object, and a delete that reached the store makes the next one find
// nothing.
class ResendRule {
public:
    ResendRule() : ResendRule(RequestKind::Other, false) {}
    ResendRule(RequestKind kind, bool hasProbe) : kind_(kind), hasProbe_(hasProbe) {}

    ResendVerdict judge(const AttemptClass& attempt);
    // An attempt judged for a retry may have reached the store: the store
    // may still apply it late.
    bool reachedBefore() const { return reachedBefore_; }

    // libcurl sends a request again by itself when a reused connection turns
    // out dead before any answer byte, and the store may have applied the
    // first one: only these rules send again, so libcurl sends each attempt
    // once.
    static bool libcurlMaySend(int sends) { return sends <= 1; }

private:
    RequestKind kind_;
    bool hasProbe_;
    bool reachedBefore_ = false;
};

// What the transport does after one failed attempt.
struct RetryDecision {
    ResendVerdict verdict = ResendVerdict::End;
    FailureClass failure = FailureClass::None;
    // For Retry and RetryAfterProbe only; the buffers are then rewound, also
    // when the budget is spent.
    bool drewBudget = false;
    RetryBudget::Step step;
    // For RetryAfterProbe, once the probe has found nothing.
    bool sendsAgain() const { return drewBudget && step.again; }
};

// The rules of one request: the classifier, its budget and its kind's rule.
class RetryRules {
public:
    RetryRules() = default;
    RetryRules(RequestKind kind, bool hasProbe, long connectTimeoutSeconds, bool throughProxy)
        : budget_(connectTimeoutSeconds, throughProxy), rule_(kind, hasProbe) {}

    RetryDecision afterFailure(const AttemptOutcome& outcome);

    bool reachedBefore() const { return rule_.reachedBefore(); }
    long connectTimeoutSeconds() const { return budget_.connectTimeoutSeconds(); }

private:
    RetryBudget budget_;
    ResendRule rule_;
};
