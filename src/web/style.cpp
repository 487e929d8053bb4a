// The one stylesheet of the web view, served by the program itself: no
// fonts, images or scripts from anywhere.
#include "web/render.h"

namespace {

constexpr std::string_view kStylesheet = R"(:root {
  --ink: #1d232b; --muted: #5f6b78; --line: #d8dee5; --band: #f3f5f8;
  --accent: #1f5fa8; --stale: #9a4a00; --stale-bg: #fff1e0;
  color-scheme: light;
}
* { box-sizing: border-box; }
body {
  margin: 0; color: var(--ink); background: #fff;
  font: 15px/1.45 system-ui, -apple-system, "Segoe UI", "DejaVu Sans", sans-serif;
}
a { color: var(--accent); text-decoration: none; }
a:hover, a:focus { text-decoration: underline; }
header {
  display: flex; flex-wrap: wrap; gap: .75rem 1.5rem; align-items: center;
  padding: .6rem 1.25rem; background: #22303f; color: #fff;
}
header .brand { color: #fff; font-weight: 700; letter-spacing: .02em; }
form.search { display: flex; gap: .4rem; flex: 1 1 22rem; max-width: 36rem; }
form.search input {
  flex: 1; min-width: 0; padding: .35rem .55rem; border: 1px solid #8796a6;
  border-radius: 4px; font: inherit;
}
form.search button {
  padding: .35rem .8rem; border: 0; border-radius: 4px; background: #d9e6f5;
  color: var(--ink); font: inherit; cursor: pointer;
}
main { padding: 1rem 1.25rem 2rem; max-width: 90rem; }
h1 { font-size: 1.5rem; margin: .2rem 0 .6rem; overflow-wrap: anywhere; }
h2 { font-size: 1.05rem; margin: 1.1rem 0 .35rem; }
footer { padding: .8rem 1.25rem; color: var(--muted); font-size: .85rem; border-top: 1px solid var(--line); }
.crumbs { color: var(--muted); font-size: .9rem; overflow-wrap: anywhere; }
.count, .hint, .empty { color: var(--muted); }
.error { font-weight: 600; overflow-wrap: anywhere; }
.none { color: var(--muted); font-style: italic; }
code { font-family: "DejaVu Sans Mono", ui-monospace, monospace; font-size: .92em; }

.scroll { overflow-x: auto; }
table { border-collapse: collapse; }
table.servers, table.parts { min-width: 40rem; font-size: .92rem; }
time { white-space: nowrap; }
table.parts td:first-child { font-family: "DejaVu Sans Mono", ui-monospace, monospace; font-size: .85rem; }
th, td { padding: .3rem .6rem; text-align: left; vertical-align: top; border-bottom: 1px solid var(--line); }
thead th { background: var(--band); font-weight: 600; white-space: nowrap; }
thead th a { color: var(--ink); }
th[aria-sort] a { color: var(--accent); }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
td.zero { color: #a5afba; }
tbody tr:hover { background: #f8fafc; }
.pager { margin-top: .8rem; display: flex; gap: 1rem; align-items: center; }

dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: .15rem 1rem; margin: 0 0 1rem; }
dl.facts dt { color: var(--muted); }
dl.facts dd { margin: 0; overflow-wrap: anywhere; }

.tree { font-family: "DejaVu Sans Mono", ui-monospace, monospace; font-size: .88rem; }
.tree .root { font-weight: 700; margin: .4rem 0; }
.tree section { margin-left: .45rem; padding-left: 1rem; border-left: 1px solid #aab6c3; }
.tree h2 { font-size: .95rem; margin: .5rem 0 .2rem; }
ul.parts { list-style: none; margin: 0 0 .4rem; padding: 0 0 0 1rem; border-left: 1px dotted #aab6c3; }
li.part { margin: .1rem 0; }
li.part summary { cursor: pointer; padding: .05rem .25rem; border-radius: 3px; }
li.part summary:hover { background: var(--band); }
.title, .detail { white-space: pre-wrap; overflow-wrap: anywhere; }
table.parts .title { white-space: pre; }
.detail { display: block; margin-left: 1.6rem; color: var(--muted); }
li.stale .title { color: var(--stale); }
.stale-mark {
  display: inline-block; margin-left: .6rem; padding: 0 .35rem; border-radius: 3px;
  background: var(--stale-bg); color: var(--stale); font: 600 .75rem/1.4 system-ui, sans-serif;
  text-transform: uppercase; letter-spacing: .04em;
}
.stale-note { padding: .45rem .7rem; background: var(--stale-bg); border-radius: 4px; }
.stale-note .stale-mark { margin: 0 .3rem 0 0; }
table.fields { margin: .3rem 0 .6rem 1.6rem; font-size: .85rem; }
table.fields th { font-weight: 600; color: var(--muted); white-space: nowrap; }
table.fields td { overflow-wrap: anywhere; white-space: pre-wrap; }
ul.list { margin: 0; padding-left: 1.1rem; }
p.summary { font-family: "DejaVu Sans Mono", ui-monospace, monospace; }

li.retired a { color: var(--muted); }
.retired-mark {
  display: inline-block; margin-left: .6rem; padding: 0 .35rem; border-radius: 3px;
  background: var(--band); color: var(--muted); font: 600 .75rem/1.4 system-ui, sans-serif;
}
.retired-note { padding: .45rem .7rem; background: var(--band); border-radius: 4px; }
table.changes { min-width: 40rem; font-size: .88rem; }
table.changes td.values { overflow-wrap: anywhere; white-space: pre-wrap; }
table.changes .key { color: var(--muted); }
table.changes del { color: #8a2a2a; text-decoration: line-through; }
table.changes ins { color: #1d5e2a; text-decoration: none; }
)";

}  // namespace

// Builds the complete answer without a route or any stored data, which is why route_request can
// send it directly and return false instead of passing a route on to render_web. The class names
// in the rules are the only link to the pages: renaming one in the HTML alone raises no error and
// just leaves that element unstyled.
WebResponse web_stylesheet() {
  // The view has to be turned into a string explicitly, as web_answer takes its body by value and
  // a string_view does not convert on its own. Each call therefore makes one copy of the text,
  // which the response then owns; the constant itself is never handed out for change.
  WebResponse r = web_answer(200, kCssType, std::string(kStylesheet));
  // The text is fixed when the program is built, so repeated requests to one running program get
  // the same bytes. web_answer does not touch this flag, so it has to be set here, after the call.
  r.cacheable = true;
  return r;
}
