// Each marked line holds a form that GCC 12 miscompiles.
QCoro::Task<void> planted(Client client, bool retry) {
  const int a = retry ? co_await client.count() : 0;  // refused
  if (retry && co_await client.ready()) co_return;  // refused
  const bool b = co_await client.ready() || retry;  // refused
  co_await client.send({"name", "value"});  // refused
  co_await Sleep{clock, delay, context};  // refused
  Result r{co_await client.count()};  // refused
  co_await client.request("GET", "path", {}, {});  // refused
  co_return;
}
