"""Stand-in of the maker's backup-report service.

  POST /services/submitbackupreport.ashx?loginticket=T&...
      200 "OK"; the query and the body (empty, or the zipped run log) are in
      the request log, where the tests read them
  anything else: 404

Ways to make it misbehave, for the client's retries:
  --fail-count N    the first N reports are answered with --fail-status
  --fail-status N   (default 500)
"""

import standin

_failures = standin.FirstRequests()


def _add_arguments(parser):
    parser.add_argument("--fail-count", type=int, default=0)
    parser.add_argument("--fail-status", type=int, default=500)


def handle(req):
    if req.method != "POST" or req.path != "/services/submitbackupreport.ashx":
        return standin.Response(404, b"not found")
    if _failures.take("report", req.args.fail_count):
        return standin.Response(req.args.fail_status, b"<Error>try again</Error>")
    return standin.Response(200, b"OK", {"Content-Type": "text/plain"})


if __name__ == "__main__":
    standin.serve(handle, add_arguments=_add_arguments)
