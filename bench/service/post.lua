-- wrk: POST one XML-RPC call, the same body on every request.
-- BENCH_BODY_FILE names the body; BENCH_AUTH, when set, is the Authorization
-- header's value.
wrk.method = "POST"
local f = assert(io.open(os.getenv("BENCH_BODY_FILE"), "rb"))
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "text/xml"
local auth = os.getenv("BENCH_AUTH")
if auth ~= nil and auth ~= "" then
  wrk.headers["Authorization"] = auth
end
