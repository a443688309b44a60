import http.client, time, statistics, json
c = http.client.HTTPConnection("127.0.0.1", 8000)
small = json.dumps({"code": "def f():\n    g()\n"}).encode()
pad = json.dumps({"code": "def f():\n    g()\n", "pad": "a" * 1455000}).encode()
def post(b):
    t = time.perf_counter()
    c.request("POST", "/analyze", b, {"Content-Type": "application/json"})
    r = c.getresponse(); r.read(); assert r.status == 200, r.status
    return (time.perf_counter() - t) * 1000
s, p = [], []
for i in range(40):
    if i % 2: s.append(post(small)); p.append(post(pad))
    else: p.append(post(pad)); s.append(post(small))
print("small median %.2f ms, 1.45 MB padded median %.2f ms (p90 %.2f)" % (statistics.median(s), statistics.median(p), sorted(p)[35]))
