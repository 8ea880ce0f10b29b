#include "CurlRetry.h"

#include <algorithm>

#include "AtmosRestHeader.h"
#include "qel_status_map.h"
#include "sts_status.h"

namespace {

// One row per retried class, in the order of FailureClass after None.
struct ClassRule {
    int budget;
    int firstWaitSeconds;  // 0: retried at once
    bool backsOff;         // the wait doubles after each retry
    bool freshConnection;
    bool shortensConnectTimeout;
    FailureLines lines;
};

const ClassRule kClassRules[] = {
    // Network
    {RetryBudget::kNetworkBudget, RetryBudget::kFirstBackoffSeconds, true, true, true,
     {"Curl perform error, retrying (max: %d) after %d seconds...", true, "Error: Curl perform error, aborted"}},
    // Timeout
    {RetryBudget::kTimeoutBudget, 0, false, true, false,
     {"Curl timed out, retrying (max: %d)...", false, "Error: Curl timed out, perform aborted"}},
    // ServerError
    {RetryBudget::kServerErrorBudget, RetryBudget::kFirstBackoffSeconds, true, false, false,
     {"The server encountered an internal error, retrying (max: %d) after %d seconds...", true,
      "Error: The server encountered an internal error."}},
    // Busy
    {RetryBudget::kBusyBudget, RetryBudget::kFixedWaitSeconds, false, false, false,
     {"The server is busy now, retrying (max: %d)...", false, "Error: The server is busy now."}},
    // Refused: invalid argument or access not allowed
    {RetryBudget::kRefusedBudget, RetryBudget::kFixedWaitSeconds, false, false, false,
     {"The server may encounter an internal error, retrying (max: %d)...", false,
      "Error: The server may encounter an internal error."}},
};

size_t indexOf(FailureClass failure) { return static_cast<size_t>(failure) - 1; }

FailureClass failureClassOf(int status) {
    switch (status) {
        case STS_ENET: return FailureClass::Network;
        case STS_EABORT: return FailureClass::Timeout;
        case STS_ESOFTWARE: return FailureClass::ServerError;
        case STS_EBUSY: return FailureClass::Busy;
        case STS_EINVAL:
        case STS_EACCESS: return FailureClass::Refused;
        default: return FailureClass::None;
    }
}

// libcurl results by number, as in the status map: only the transport
// includes libcurl.
bool mayHaveReachedStore(const AttemptOutcome& outcome) {
    if (outcome.sends == 0) return false;  // libcurl never got to sending it
    switch (outcome.curlResult) {
        case 5:   // CURLE_COULDNT_RESOLVE_PROXY
        case 6:   // CURLE_COULDNT_RESOLVE_HOST
        case 7:   // CURLE_COULDNT_CONNECT
        case 35:  // CURLE_SSL_CONNECT_ERROR
            return false;
        case 0:  // CURLE_OK
            return outcome.httpCode >= 500;
        default:
            return true;
    }
}

}  // namespace

RequestKind requestKindOf(int method, const std::string& resourcePath) {
    if (method == HTTP_POST && resourcePath == "/rest/objects") return RequestKind::Create;
    if (method == HTTP_DELETE) return RequestKind::Delete;
    return RequestKind::Other;
}

int statusOfCurlResult(int curlResult, bool resendRefused) {
    if (curlResult == 42 && resendRefused) return STS_ENET;  // CURLE_ABORTED_BY_CALLBACK
    return mapCurlCode(curlResult);
}

AttemptClass classifyAttempt(const AttemptOutcome& outcome) {
    AttemptClass attempt;
    attempt.status = outcome.status;
    if (outcome.overflow) return attempt;
    attempt.failure = failureClassOf(outcome.status);
    attempt.mayHaveReachedStore = mayHaveReachedStore(outcome);
    return attempt;
}

const FailureLines& linesOf(FailureClass failure) { return kClassRules[indexOf(failure)].lines; }

RetryBudget::RetryBudget(long connectTimeoutSeconds, bool throughProxy)
    : connectTimeout_(connectTimeoutSeconds), throughProxy_(throughProxy) {
    static_assert(sizeof kClassRules / sizeof kClassRules[0] == kClasses, "one rule per retried class");
    for (int i = 0; i < kClasses; ++i) {
        left_[i] = kClassRules[i].budget;
        wait_[i] = kClassRules[i].firstWaitSeconds;
    }
}

RetryBudget::Step RetryBudget::draw(FailureClass failure) {
    const size_t i = indexOf(failure);
    const ClassRule& rule = kClassRules[i];
    Step step;
    step.left = --left_[i];
    step.connectTimeoutSeconds = connectTimeout_;
    if (step.left <= 0) return step;
    step.again = true;
    step.waitSeconds = wait_[i];
    if (rule.backsOff) wait_[i] = std::min(wait_[i] * 2, kBackoffCeilingSeconds);
    step.freshConnection = rule.freshConnection;
    if (rule.shortensConnectTimeout) {
        // A connection that could not be made is tried again with less
        // patience; through a proxy the wait shrinks faster.
        if (throughProxy_) {
            connectTimeout_ /= 2;
        } else {
            connectTimeout_ = std::max(connectTimeout_ - 20, 1L);
        }
        step.connectTimeoutChanged = true;
        step.connectTimeoutSeconds = connectTimeout_;
    }
    return step;
}

ResendVerdict ResendRule::judge(const AttemptClass& attempt) {
    if (kind_ == RequestKind::Delete && attempt.status == STS_ENOOBJ && reachedBefore_) return ResendVerdict::EndGone;
    if (attempt.failure == FailureClass::None) return ResendVerdict::End;
    const bool probeFirst = kind_ == RequestKind::Create && attempt.mayHaveReachedStore;
    if (probeFirst && !hasProbe_) return ResendVerdict::EndUnsafe;
    if (attempt.mayHaveReachedStore) reachedBefore_ = true;
    return probeFirst ? ResendVerdict::RetryAfterProbe : ResendVerdict::Retry;
}

RetryDecision RetryRules::afterFailure(const AttemptOutcome& outcome) {
    const AttemptClass attempt = classifyAttempt(outcome);
    RetryDecision decision;
    decision.failure = attempt.failure;
    decision.verdict = rule_.judge(attempt);
    if (decision.verdict == ResendVerdict::Retry || decision.verdict == ResendVerdict::RetryAfterProbe) {
        decision.drewBudget = true;
        decision.step = budget_.draw(attempt.failure);
    }
    return decision;
}
