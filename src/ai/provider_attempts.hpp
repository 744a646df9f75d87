// How many provider attempts `chat` and `chat_with_tools` may make on this
// thread: 3 by default (transient failures retried), fewer while a
// ProviderAttemptsLimit lives. The server's LLM proxy routes make one, so
// that the client's own retries are the only ones.
#pragma once

namespace korvana::ai {

class ProviderAttemptsLimit {
 public:
  explicit ProviderAttemptsLimit(int attempts);
  ~ProviderAttemptsLimit();
  ProviderAttemptsLimit(const ProviderAttemptsLimit&) = delete;
  ProviderAttemptsLimit& operator=(const ProviderAttemptsLimit&) = delete;

 private:
  int was_;
};

// The attempts allowed on this thread now (1 to 3).
int provider_attempts();

}  // namespace korvana::ai
