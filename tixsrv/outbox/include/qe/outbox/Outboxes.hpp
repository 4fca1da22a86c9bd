#pragma once
// The outboxes of a process: a daemon's main makes every Redis store of the
// process an outbox, and ends them all at its end.
#include <chrono>
#include <memory>

#include <qe/outbox/Outbox.hpp>

namespace qe::outbox {

// Every Redis store the process makes from now on (kor::rimo::MakeRedisStore)
// is an outbox with these settings.
void UseOutboxes(Settings settings = Settings());

// The outbox that is the process's store now, or none.
std::shared_ptr<Outbox> ProcessOutbox();

// Ends every outbox of the process still in use: each sends what waits for at
// most `within`, then says what is left (Outbox::End).
void EndOutboxes(std::chrono::milliseconds within);

}  // namespace qe::outbox
