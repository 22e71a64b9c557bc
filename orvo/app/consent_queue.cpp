/*
 * Lets callers on several threads take turns at one asker, and prints the questions still waiting.
 * A caller joins the tail of waiting_, sleeps until its entry reaches the front, puts its question
 * to asker_ with the mutex released, then removes the entry and wakes the others. pending copies
 * the same deque under the same mutex, so its first element is the question whose turn it is,
 * which pendingText relies on when it marks number 1.
 */
#include "orvo/app/consent_queue.hpp"

#include <algorithm>
#include <cstdio>

namespace orvo::app {
namespace {

// "2027-01-03 23:10:05 UTC".
std::string utcTime(std::chrono::system_clock::time_point point) {
  using namespace std::chrono;
  // floor rounds towards the past, where a cast would round towards zero, so a moment before 1970
  // still gets the right day and a time of day that is not negative.
  const auto day = floor<days>(point);
  const year_month_day date(day);
  const hh_mm_ss time(floor<seconds>(point - day));
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld UTC",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return text;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : ", ") + text;
  return out;
}

}  // namespace

ConsentAnswer ConsentQueue::ask(consent::Kind kind, const consent::Question& question,
                                const Requester& requester) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = nextTicket_++;
  waiting_.push_back({ticket, {kind, question, now_()}});
  // The front exists whenever this is checked, since this call's own entry stays in the deque
  // until its TurnEnd removes it.
  answered_.wait(lock, [&] { return waiting_.front().ticket == ticket; });
  // The mutex is not held while the user thinks: pending and new callers need it, and TurnEnd
  // locks it again.
  lock.unlock();
  // Its turn ends however the asking does, so that the next one is asked.
  struct TurnEnd {
    ConsentQueue& queue;
    ~TurnEnd() {
      {
        std::lock_guard ending(queue.mutex_);
        queue.waiting_.pop_front();
      }
      // All waiters share one condition variable; notify_one might wake a caller whose turn it is
      // not and leave the next in line asleep.
      queue.answered_.notify_all();
    }
  } turnEnd{*this};
  return asker_.ask(kind, question, requester);
}

std::vector<PendingQuestion> ConsentQueue::pending() const {
  std::lock_guard lock(mutex_);
  std::vector<PendingQuestion> questions;
  for (const Entry& entry : waiting_) questions.push_back(entry.question);
  return questions;
}

std::string pendingText(const std::vector<PendingQuestion>& pending) {
  if (pending.empty()) return "No question waits for your answer.\n";
  std::string text =
      "Orvo asks one question at a time; the password dialog asks about the first.\n";
  const std::size_t shown = std::min(pending.size(), kMaxPendingShown);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& [kind, question, since] = pending[i];
    text += std::to_string(i + 1) + ". " + std::string(consent::suffixOf(kind)) +
            (i == 0 ? "  (the password dialog asks about this one)\n" : "  (waits its turn)\n");
    const auto line = [&text](std::string_view label, const std::string& value) {
      if (!value.empty()) text += "   " + std::string(label) + consent::shownInDialog(value) + "\n";
    };
    line("command: ", question.command);
    line("folder:  ", question.folder);
    line("keys:    ", joined(question.keys));
    line("caller:  ", question.caller);
    text += "   since:   " + utcTime(since) + "\n";
  }
  if (const std::size_t more = pending.size() - shown; more > 0) {
    text +=
        "and " + std::to_string(more) + (more == 1 ? " more question.\n" : " more questions.\n");
  }
  return text;
}

}  // namespace orvo::app
