// The page of the web server: plain HTML, CSS and a little script, all served by the
// console itself (the lab may be offline) as files of their own, so that the page's
// security policy can forbid inline script and style. It reads /status.json every few seconds,
// turns red on an alarm and draws small charts from /history.json.
#include "remote/remote.h"

const char* const status_page_html = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>quorvel</title>
<link rel="stylesheet" href="/page.css">
</head>
<body>
<h1>quorvel <span id="version"></span></h1>
<div id="banner">Waiting for the console...</div>
<table>
<tr><td>Time</td><td class="value" id="time">-</td></tr>
<tr><td>Receiver mode</td><td id="rcvr_mode">-</td></tr>
<tr><td>Discipline</td><td id="discipline">-</td></tr>
<tr><td>GPS status</td><td id="gps_status">-</td></tr>
<tr><td>PPS offset</td><td class="value" id="pps">-</td></tr>
<tr><td>OSC offset</td><td class="value" id="osc">-</td></tr>
<tr><td>DAC</td><td class="value" id="dac">-</td></tr>
<tr><td>Temperature</td><td class="value" id="temp">-</td></tr>
<tr><td>Holdover</td><td class="value" id="holdover">-</td></tr>
<tr><td>Survey</td><td id="survey">-</td></tr>
<tr><td>Alarms</td><td id="alarms">-</td></tr>
<tr><td>Satellites</td><td id="satcount">-</td></tr>
<tr><td>Packets</td><td class="value" id="packets">-</td></tr>
<tr><td>Log</td><td id="log">-</td></tr>
<tr><td>Last report</td><td class="value" id="age">-</td></tr>
<tr><td>Time service</td><td id="time_service">-</td></tr>
</table>
<div class="chart">PPS offset, ns<canvas id="c_pps"></canvas></div>
<div class="chart">OSC offset, ppb<canvas id="c_osc"></canvas></div>
<div class="chart">DAC, V<canvas id="c_dac"></canvas></div>
<div class="chart">Temperature<canvas id="c_temp"></canvas></div>
<script src="/page.js"></script>
</body>
</html>
)PAGE";

const char* const status_page_css = R"PAGE(body { font-family: sans-serif; margin: 0; padding: 0.6em; background: #f4f6f4; color: #111; }
body.alarm { background: #f3c4c4; }
body.warning { background: #f6edc0; }
body.stale { background: #d8d8d8; }
h1 { font-size: 1.2em; margin: 0 0 0.4em 0; }
#banner { font-weight: bold; margin-bottom: 0.4em; }
table { border-collapse: collapse; width: 100%; max-width: 40em; }
td { padding: 0.2em 0.4em; border-bottom: 1px solid #ccc; vertical-align: top; }
td:first-child { color: #555; width: 40%; }
.value { font-family: monospace; }
canvas { width: 100%; max-width: 40em; height: 80px; display: block; background: #fff; margin-top: 0.2em; }
.chart { margin-top: 0.6em; font-size: 0.9em; color: #444; }
#sats td { font-family: monospace; }
)PAGE";

const char* const status_page_js = R"PAGE("use strict";
function set(id, text) { document.getElementById(id).textContent = text; }
function fixed(v, d) { return (v === null || v === undefined) ? "-" : Number(v).toFixed(d); }
// The time service's row, apart from the receiver's.
function showTimeService(t) {
  if (!t) return;
  set("time_service", t.state === "held" ? "held: " + t.reason : t.state === "serving" ?
      "serving, " + t.samples_sent + " samples, last offset " + fixed(t.last_offset_s * 1000, 3) + " ms" +
      (t.leap === "insert" ? ", leap second tonight" : "") : "off");
}
function show(s) {
  showTimeService(s.time_service);
  set("version", s.version);
  if (s.time === null) {
    // Nothing from the receiver yet: its values are unknown, not zero.
    document.body.className = "stale";
    set("banner", "No report from the receiver yet");
    set("packets", s.counters.packets + " (" + s.counters.bad_packets + " bad)");
    return;
  }
  set("time", s.time.date + " " + s.time.clock + " " + s.time.scale + (s.time.valid ? "" : " (not valid)"));
  set("rcvr_mode", s.receiver_mode.text);
  set("discipline", s.discipline_mode.text + ", " + s.discipline_activity.text);
  set("gps_status", s.gps_status.text);
  set("pps", fixed(s.pps_offset_ns, 6) + " ns");
  set("osc", fixed(s.osc_offset_ppb, 6) + " ppb");
  set("dac", fixed(s.dac_v, 6) + " V");
  set("temp", fixed(s.temperature.value, 6) + " " + s.temperature.unit);
  set("holdover", s.holdover_s === null ? "-" : s.holdover_s + " s");
  set("survey", s.survey.active ? ("in progress, " + s.survey.progress_percent + "%") : "not running");
  var names = s.critical_alarms.names.concat(s.minor_alarms.names);
  set("alarms", names.length ? names.join(", ") : "none");
  set("satcount", s.satellites.used + " used, " + s.satellites.tracked + " tracked");
  set("packets", s.counters.packets + " (" + s.counters.bad_packets + " bad)");
  set("log", s.log.open ? (s.log.file + " every " + s.log.interval_s + " s") : "off");
  set("age", s.last_report_age_s === null ? "none yet" : s.last_report_age_s + " s ago");
  var stale = s.last_report_age_s === null || s.last_report_age_s > 10;
  document.body.className = s.alarm ? "alarm" : stale ? "stale" : s.warning ? "warning" : "";
  set("banner", s.alarm ? "ALARM: " + names.join(", ") : stale ? "No reports from the receiver" :
      s.warning ? "Warning: " + names.join(", ") : "OK");
}
function chart(id, values) {
  var c = document.getElementById(id), w = c.clientWidth || 300, h = c.clientHeight || 80;
  c.width = w; c.height = h;
  var g = c.getContext("2d"), v = values.filter(function (x) { return x !== null; });
  g.clearRect(0, 0, w, h);
  if (v.length < 2) return;
  var lo = Math.min.apply(null, v), hi = Math.max.apply(null, v);
  if (hi === lo) { hi += 1; lo -= 1; }
  g.strokeStyle = "#06c"; g.beginPath();
  var first = true;
  values.forEach(function (x, i) {
    if (x === null) return;
    var px = i * (w - 1) / (values.length - 1), py = h - 2 - (x - lo) * (h - 4) / (hi - lo);
    if (first) { g.moveTo(px, py); first = false; } else g.lineTo(px, py);
  });
  g.stroke();
  g.fillStyle = "#444"; g.font = "10px sans-serif";
  g.fillText(hi.toPrecision(6), 2, 10); g.fillText(lo.toPrecision(6), 2, h - 2);
}
function refresh() {
  fetch("/status.json", {cache: "no-store"}).then(function (r) { return r.json(); }).then(show)
    .catch(function () { document.body.className = "stale"; set("banner", "The console does not answer"); });
}
function refreshCharts() {
  fetch("/history.json?hours=6", {cache: "no-store"}).then(function (r) { return r.json(); }).then(function (h) {
    chart("c_pps", h.pps_ns); chart("c_osc", h.osc_ppb); chart("c_dac", h.dac_v); chart("c_temp", h.temperature);
  }).catch(function () {});
}
refresh(); refreshCharts();
setInterval(refresh, 2000);
setInterval(refreshCharts, 30000);
)PAGE";
