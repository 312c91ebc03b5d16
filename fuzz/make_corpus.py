#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/: a handful of small, typical and awkward
inputs per target. Run again after editing; files found by fuzzing (regression cases) are kept."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

APP = ('{"appId":"hello","binaryUrl":"http://127.0.0.1:8080/hello","version":"1.0.0",'
       '"checksumSha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",'
       '"status":true,"hasGuard":true,"starExec":":WorksSpace/hello --port :tovraPort",'
       '"variableExec":{":name":"x",":empty":null},"isThirdParty":false,"isSelfUpdate":false,'
       '"updateInDaemon":true}')
MANIFEST = '{"apps":[' + APP + '],"extras":[{"appId":"e"}],"n":1.50e3,"s":"\\u003c\\ud800"}'

SEEDS = {
    # First line: a "signature" value; the rest: an entry object.
    "entry_signature": [
        '"k:3WriXJUblr+oPP24EulAGVxCQJiMsjnjg4hGZ0jU2rCwUXOmkkj0dPv+0F5wlapo+RAs3f0GvZ/rHscbK1n9Dg=="\n' + APP,
        'k:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\n'
        '{"appId":"\\u00e9\\u0001","variableExec":{"b":"\\n","a":null},"serial":7,"z":[1,-0,{}]}',
        'null\n{"signature":"x","binaryUrl":"u","patches":[],"n":1.5}',
        '42\n{"\\ud83d\\ude00":1,"\u00ff":2,"Z":3,"a":4}',
        '"nobody:AA=="\n{}',
    ],
    "json": [
        "null", "true", "-0.0e+1", '"\\u00e9\\ud83d\\ude00 \\ud800 <&> \u2028"', "[1,[2,[3,{}]]]",
        '{"a":1,"a":2,"b":[null,false]}', " \t\n[ ]\n", "[" * 40 + "]" * 40, '{"x":1e999}',
        b'"\xff"', "[1,]", "123456789012345678901234567890",
    ],
    "manifest": [
        MANIFEST, "null", '{"apps":null}', '{"apps":[null]}', APP,
        '{"apps":[{"status":"yes"}]}', '{"g":null,"h":[],"i":[{"appId":1}]}',
        '{"apps":[],"apps":[{"appId":"last"}]}',
    ],
    "reply": [
        '{"code":0,"message":"ok","success":true,"data":{"id":7,"created_at":"2025-03-01T08:15:30.1234567+08:00",'
        '"updated_at":"2025-03-01T00:00:00Z","architecture":"arm64","linux_kernel_version":"5.10",'
        '"os_type":"linux","status":1,"url":' + MANIFEST + '}}',
        '{"code":500,"message":"\\u9519","success":false,"data":null}',
        '{"data":{"url":null,"created_at":"0001-01-01T00:00:00Z"}}',
        '{"data":{"created_at":"9999-12-31T23:59:59.999999999-23:59"}}',
        '{"data":{"id":2147483648}}', '{"data":"text"}', '{"code":1.0}',
    ],
    "retry_records": [
        '{\n  "hello": {\n    "AppID": "hello",\n    "URL": "http://127.0.0.1:8080/hello",\n    "RetryCount": 3,\n'
        '    "LastRetry": "2025-03-01T08:15:30.5+08:00",\n    "FirstRetry": "2025-03-01T08:00:00+08:00",\n'
        '    "IsThirdParty": true\n  }\n}',
        "null", "{}", '{"a":null,"b":{"appid":"b","retrycount":-9223372036854775808}}',
        '{"x":{"LastRetry":"0000-01-01T00:00:00Z","FirstRetry":"9999-12-31T23:59:59Z"}}',
        '{"x":{"LastRetry":"2025-02-30T00:00:00Z"}}', '{"x":{"URL":"\\u003c\\u2028"}}',
    ],
    "rfc3339": [
        "2025-03-01T08:15:30.1234567+08:00", "2025-03-01T00:00:00Z", "0001-01-01T00:00:00Z",
        "0000-01-01T00:00:00+23:59", "9999-12-31T23:59:59.999999999-23:59", "2024-02-29t12:00:00z",
        "2025-02-29T00:00:00Z", "2025-03-01T24:00:00Z", "2025-03-01T08:15:30.Z",
    ],
    "cron": [
        "*/5 * * * *", "0 30 2 * * ?", "0 0 1,15 * mon-fri", "@every 1m30s", "@every 300ms", "@yearly",
        "0 0 30 2 *", "5-59/10 1-3 * jan-jun sun", "60 * * * *", "* * * * * * *", "@every -1s",
    ],
    "duration": [
        "300s", "1h", "1m30s", "1.5h", "-2.25ms", "0", "+10us", "1\u00b5s", "9223372036854775807ns",
        "2562047h47m16.854775808s", ".5s", "1", "1d",
    ],
    "command_line": [
        "-d\0/tmp/c\0-w=/tmp/w\0--log-level\0debug\0-v", "-config=false\0--\0rest\0-m",
        "-domain\0http://127.0.0.1:8080\0extra\0-s\0x", "-h", "-v=maybe", "---d", "-unknown=1", "-d",
        "-=x", "-",
    ],
    "variables": [
        ":WorksSpace/app --sn :sn --id :deviceID --port :tovraPort",
        "run :name :name2\n:name\tA\n:name2\tB", "run :x\n:x\t:x:x", "no variables\nname\tvalue",
        ":cache:channel\n:cache\tshadowed", "", "::::\n:\t", "a:sn:b\n:s\tZ",
    ],
    "query": [
        "a=1&b=x+y&a=2", "k", "=v", "a=%zz&b=%41", "x=1;y=2", "%E4%B8%AD=%e6%96%87", "&&=&",
        "deviceID=dev%201&osType=linux", "+%2B%20",
    ],
    "token": [
        # Header {"alg":"HS256","typ":"JWT"}; payloads and signatures that do not verify.
        "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJkZXZpY2VfaWQiOiJkIiwiZXhwIjo0MTAyNDQ0ODAwfQ.c2ln",
        "eyJhbGciOiJub25lIn0.eyJ1aWQiOjF9.", "a.b.c", "....", "YWJj", "YWJjZA", "YWJjZA==", "_-8",
    ],
    "api_request": [
        "GET /health HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET /health HTTP/1.1\r\nHost: a\r\n\r\nGET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
        "POST /health HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
        "GET /api/update HTTP/1.1\r\nHost: a\r\n\r\n",
        "POST /api/update HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "GET /nothing?a=%zz HTTP/1.0\r\n\r\n", "GET /health HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
        "\x00\xff garbage\r\n\r\n", "GET /health HTTP/1.1\r\nHost: a\r\n",
    ],
}


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for i, seed in enumerate(seeds):
            data = seed if isinstance(seed, bytes) else seed.encode("utf-8")
            with open(os.path.join(folder, "seed-%02d" % i), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
