#!/usr/bin/python3
# Reads an HTML page on stdin and prints every element the standard
# library's parser sees, one line each ("T", tag), one line per attribute
# ("A", tag, name, value), and last the page's text with entities resolved
# ("X", text): what a browser would build from the page. Fields are
# separated by tabs; tabs, line breaks and backslashes inside them are
# written as \t, \n and \\.
import html.parser
import sys


class Collector(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags = []
        self.text = []

    def handle_starttag(self, tag, attrs):
        self.tags.append([tag, [[k, v if v is not None else ""] for k, v in attrs]])

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)

    def handle_data(self, data):
        self.text.append(data)


page = sys.stdin.buffer.read().decode("utf-8", errors="replace")
c = Collector()
c.feed(page)
c.close()


def field(value):
    return value.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


out = []
for tag, attrs in c.tags:
    out.append("T\t" + field(tag))
    for k, v in attrs:
        out.append("A\t" + field(tag) + "\t" + field(k) + "\t" + field(v))
out.append("X\t" + field("".join(c.text)))
sys.stdout.write("\n".join(out) + "\n")
