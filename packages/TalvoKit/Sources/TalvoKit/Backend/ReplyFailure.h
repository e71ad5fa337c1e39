#pragma once
// A failed transfer told in one sentence, in the words the runtime uses where
// Qt's would not say what is wrong: a proxy that cannot be used, refuses,
// wants credentials or stays silent is named with the variable that set it,
// and a refused certificate names the authority that issued it.
#include <chrono>
#include <optional>
#include <string>

class QNetworkReply;

namespace talvo::kit {

/// Notes on the reply what its failure sentence needs later (the certificate
/// refused, whether the secure connection came up), and ends one whose head
/// cannot be taken for the answer: one without a header field (Qt drops a head
/// past its bounds and shows it so), or an interim (1xx) reply over HTTP/1.x,
/// which Qt takes for the final answer. Over HTTP/2 an interim head is passed
/// over: the final one follows it. Every session from
/// TalvoBackend::makeSession does it for every reply.
void watchReply(QNetworkReply* reply);

/// Whether watchReply ended the reply at its head; its status is then no answer.
bool headWasRefused(const QNetworkReply& reply);

/// Whether the reply's head so far is an interim (1xx) one: over HTTP/2 the
/// final head is still to come.
bool isInterim(const QNetworkReply& reply);

/// For a reply given up after `waited` without an answer: the proxy's silence,
/// when the request goes through one and no tunnel through it stands yet.
std::optional<std::string> proxySilence(const QNetworkReply& reply, std::chrono::milliseconds waited);

/// The transfer failure of an ended reply as one sentence. A reply that the
/// caller aborted was cancelled; one that Qt ended at its transfer time-out
/// timed out.
std::string replyFailureSentence(const QNetworkReply& reply);

}  // namespace talvo::kit
