// Look-alikes that are fine: nothing here may be refused.
QCoro::Task<void> fine(Client client, bool retry) {
  const int count = co_await client.count();
  // The awaited value is already in count, so no co_await stands inside the conditional.
  const int a = retry ? count : 0;
  auto&& value = co_await client.value();
  if (co_await client.ready()) {
    retry = a > 0 && retry;
  }
  while (co_await client.ready()) {
    if (retry || a == 2) break;
  }
  co_await client.each([](int x) { return x > 0 && x < 9; });
  // Here co_await is only text, in a string and in a comment.
  const std::string text = "co_await x ? y : z {}";  // co_await a && b {}
  // The braces stand in a statement of their own, before the co_await.
  const std::vector<int> list{1, 2};
  co_await client.send(list);
  for (const auto& item : co_await client.items()) {
    if (item.ok || item.skip) continue;
  }
  co_return co_await client.count();
}

auto lambda = []() -> QCoro::Task<void> {
  co_await client.ready();
};
