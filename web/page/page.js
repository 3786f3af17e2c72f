// The page of a running recording: the view from /api/events (pushed by the logger at every
// record), a chart per module from /api/history at the chart's width, finer when zoomed in, each
// channel on a scale of its own; numbers as Russian writes them.
"use strict";

const statusWords = {
  ok: "в норме",
  under: "ниже диапазона (3,6–3,8 мА)",
  over: "выше диапазона (20,5–21,0 мА)",
  fault_low: "обрыв линии или отказ датчика (3,6 мА и ниже)",
  fault_high: "короткое замыкание или отказ датчика (21,0 мА и выше)",
  none: "ток не получен",
};
const colours = ["#1f77b4", "#d62728", "#2ca02c"];
const modules = new Map();  // "link/unit" -> {element, chart, live, pending}

function text(tag, content, className) {
  const element = document.createElement(tag);
  if (content !== undefined) element.textContent = content;
  if (className) element.className = className;
  return element;
}

// A count as Russian writes it: "12 345" (a space between thousands).
const countFormat = new Intl.NumberFormat("ru-RU", {maximumFractionDigits: 0});
function number(count) {
  return countFormat.format(count);
}

// A number text of the results file as Russian writes it, every digit kept: "1 234,5" for "1234.5".
function russian(numberText) {
  const match = /^(-?)(\d+)(?:\.(\d+))?(e[+-]\d+)?$/.exec(numberText);
  if (!match) return numberText;
  const [, sign, whole, fraction, exponent] = match;
  const grouped = whole.length > 3 ? whole.replace(/\B(?=(\d{3})+(?!\d))/g, "\u00a0") : whole;
  return sign + grouped + (fraction === undefined ? "" : "," + fraction) + (exponent ?? "");
}

// A number of the chart (an axis's mark, a value under the cursor) with `decimals` after the comma.
function chartNumber(value, decimals) {
  return new Intl.NumberFormat("ru-RU", {minimumFractionDigits: decimals, maximumFractionDigits: decimals}).format(value);
}

// The decimals that tell apart marks `step` apart.
function decimalsFor(step) {
  return step > 0 ? Math.min(10, Math.max(0, -Math.floor(Math.log10(step) + 1e-9))) : 0;
}

// The units of a column's title: "°C" of "Ch1: Температура, °C".
function unitsOf(title) {
  const comma = title.lastIndexOf(", ");
  return comma < 0 ? "" : title.slice(comma + 2);
}

function localTime(seconds) {
  return new Date(seconds * 1000).toLocaleString("ru-RU");
}

// A time on the chart's axis: the clock to the second within a day, the date and the minute over
// longer spans. The marks are whole seconds apart at the least (timeSteps), so that no two read alike.
function timeLabel(seconds, span) {
  const date = new Date(seconds * 1000);
  if (span > 86400) return date.toLocaleDateString("ru-RU") + " " + date.toLocaleTimeString("ru-RU", {hour: "2-digit", minute: "2-digit"});
  return date.toLocaleTimeString("ru-RU");
}
const timeSteps = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400,
                   2 * 86400, 7 * 86400, 14 * 86400, 30 * 86400, 91 * 86400, 182 * 86400, 365 * 86400];

function stateText(module) {
  switch (module.state) {
    case "recording": return "Идёт запись с " + localTime(module.since) + ", файл " + module.file;
    case "away": return "Модуль не отвечает с " + localTime(module.since) + "; его опрашивают снова";
    case "stopped": return "Запись остановлена " + localTime(module.since);
    default: return "Запись ещё не началась";
  }
}

function brokerText(broker) {
  if (!broker) return "";
  const waiting = "; записей ждут передачи: " + number(broker.waiting);
  if (broker.connected && broker.host_online === false) {
    return "Брокер MQTT: связь есть, но основной узел Sparkplug не на связи, записи ждут его" + waiting;
  }
  if (broker.connected) return "Брокер MQTT: связь есть" + waiting;
  if (broker.away_since) return "Брокер MQTT: нет связи с " + localTime(broker.away_since) + waiting;
  return "Брокер MQTT: подключение…" + waiting;
}

// A module's key: its link's name (none on the one link) and its unit id.
function keyOf(module) {
  return (module.link ?? "") + "/" + module.unit;
}

// Where a module's section goes: the page itself, or its link's group, made when first needed.
function placeOf(link) {
  const all = document.getElementById("modules");
  if (link === undefined) return all;
  const found = Array.from(all.querySelectorAll(".plant-link")).find((group) => group.dataset.link === link);
  if (found) return found;
  const group = text("section", undefined, "plant-link");
  group.dataset.link = link;
  group.append(text("h2", "Связь " + link));
  all.append(group);
  return group;
}

function makeModule(module) {
  const unit = module.unit;
  const element = text("section", undefined, "module");
  element.append(text("h2", module.link === undefined ? "Модуль " + unit : module.link + "-id" + unit + " (модуль " + unit + ")"),
                 text("div", "", "state"), text("table", undefined, "values"),
                 text("div", "", "broker"));
  const chart = text("div", undefined, "chart");
  element.append(chart, text("div", "Колесо мыши — масштаб, Shift+колесо — сдвиг, выделение мышью — увеличить участок, двойной щелчок — вся запись.", "hint"));
  placeOf(module.link).append(element);
  const entry = {unit, link: module.link, element, chartElement: chart, chart: null, live: true, titles: null, lastTime: null};
  modules.set(keyOf(module), entry);
  return entry;
}

// The newest record's channels. A module that no longer records shows them as what they were:
// the last record's, not the present state of its sensors.
function showChannels(entry, module) {
  const table = entry.element.querySelector("table.values");
  const stale = module.state !== "recording" && module.time !== null;
  table.replaceChildren();
  table.classList.toggle("stale", stale);
  const head = text("tr");
  head.append(text("th", "Канал"), text("th", stale ? "Последнее значение" : "Значение"), text("th", "Состояние"),
              text("th", "Ток, мА"));
  table.append(head, (() => { const row = text("tr"); row.append(text("td", "Время записи"), text("td", module.time ?? "—", "value")); return row; })());
  module.channels.forEach((channel) => {
    const row = text("tr");
    const words = channel.status ? statusWords[channel.status] : "—";
    const status = text("span", stale && channel.status ? "было: " + words : words,
                        "status " + (stale ? "stale" : (channel.status ?? "")));
    const statusCell = text("td");
    statusCell.append(status);
    row.append(text("td", channel.title), text("td", channel.value === null ? "—" : russian(channel.value), "value"),
               statusCell, text("td", channel.current === null ? "—" : russian(String(channel.current))));
    table.append(row);
  });
}

function chartWidth(entry) {
  return Math.max(300, Math.min(4000, entry.element.clientWidth - 20));
}

async function loadHistory(entry, from, to) {
  const width = chartWidth(entry);
  let query = "/api/history?unit=" + entry.unit + "&width=" + width;
  if (entry.link !== undefined) query += "&link=" + encodeURIComponent(entry.link);
  if (from !== undefined) query += "&from=" + Math.floor(from) + "&to=" + Math.ceil(to);
  const response = await fetch(query);
  if (!response.ok) return null;
  const history = await response.json();
  return [history.x, ...history.y];
}

function wheelZoom(entry) {
  return {hooks: {ready: [(u) => {
    u.over.addEventListener("wheel", (event) => {
      event.preventDefault();
      const {min, max} = u.scales.x;
      if (min === null || max === null) return;
      const span = max - min;
      let from, to;
      if (event.shiftKey || Math.abs(event.deltaX) > Math.abs(event.deltaY)) {
        const shift = span * 0.1 * Math.sign(event.deltaX || event.deltaY);
        from = min + shift; to = max + shift;
      } else {
        const at = u.posToVal(event.offsetX, "x");
        const factor = event.deltaY < 0 ? 0.75 : 1 / 0.75;
        from = at - (at - min) * factor; to = at + (max - at) * factor;
      }
      zoomTo(entry, from, to);
    }, {passive: false});
    u.over.addEventListener("dblclick", () => { entry.live = true; refresh(entry); });
  }]}};
}

async function zoomTo(entry, from, to) {
  entry.live = false;
  const data = await loadHistory(entry, from, to);
  if (!data) return;
  entry.chart.setData(data, false);
  entry.chart.setScale("x", {min: from, max: to});
}

async function refresh(entry) {
  const data = await loadHistory(entry);
  if (!data) return;
  if (!entry.chart) {
    // Each channel on a scale of its own, its units on its axis in its colour: the first on the
    // left, the others on the right.
    const series = [{label: "Время", value: (u, v) => (v === null ? "--" : localTime(v))}];
    const axes = [{values: (u, splits) => splits.map((v) => timeLabel(v, u.scales.x.max - u.scales.x.min)),
                   incrs: timeSteps}];
    const scales = {x: {time: true}};
    entry.titles.slice(1).forEach((title, i) => {
      const scale = "channel" + (i + 1);
      scales[scale] = {auto: true};
      series.push({label: title, scale, stroke: colours[i], width: 1.5, spanGaps: false,
                   value: (u, v) => (v === null ? "--" : chartNumber(v, 6).replace(/,?0+$/, ""))});
      axes.push({scale, label: unitsOf(title), side: i === 0 ? 3 : 1, stroke: colours[i],
                 grid: {show: i === 0},
                 values: (u, splits) => splits.map((v) => chartNumber(v, decimalsFor(splits[1] - splits[0])))});
    });
    entry.chart = new uPlot({
      width: chartWidth(entry), height: 300, series, axes, scales,
      cursor: {drag: {x: true, y: false}},
      plugins: [wheelZoom(entry)],
      hooks: {setSelect: [(u) => {
        if (u.select.width < 5) return;
        const from = u.posToVal(u.select.left, "x"), to = u.posToVal(u.select.left + u.select.width, "x");
        u.setSelect({left: 0, width: 0}, false);
        zoomTo(entry, from, to);
      }]},
    }, data, entry.chartElement);
    entry.chartElement.dataset.drawn = "true";
  } else {
    entry.chart.setData(data);
  }
}

// The newest record, added at the live end; the history is asked again once the chart holds many
// more points than its width shows.
function addNewest(entry, module) {
  if (!entry.chart || !entry.live || module.time === null || module.time === entry.lastTime) return;
  entry.lastTime = module.time;
  const [date, clock] = module.time.split(" ");
  const seconds = new Date(date + "T" + clock).getTime() / 1000;
  const data = entry.chart.data.map((series) => Array.from(series));
  data[0].push(seconds);
  module.channels.forEach((channel, i) => data[i + 1].push(channel.value === null || channel.value === "" ? null : Number(channel.value)));
  if (data[0].length > 3 * chartWidth(entry)) refresh(entry); else entry.chart.setData(data);
}

function show(view) {
  for (const module of view.modules) {
    const entry = modules.get(keyOf(module)) ?? makeModule(module);
    const state = entry.element.querySelector(".state");
    state.textContent = stateText(module);
    state.className = "state " + module.state;
    state.dataset.state = module.state;
    showChannels(entry, module);
    const broker = entry.element.querySelector(".broker");
    broker.textContent = brokerText(module.broker);
    broker.className =
        "broker" + (module.broker && (!module.broker.connected || module.broker.host_online === false) ? " away" : "");
    const titles = module.channels.map((c) => c.title);
    if (module.file && !entry.titles) {
      entry.titles = ["", ...titles];
      refresh(entry);
    } else {
      addNewest(entry, module);
    }
  }
}

const sizeFormat = new Intl.NumberFormat("ru-RU", {minimumFractionDigits: 1, maximumFractionDigits: 1});

// The folder's results files, with their sizes and records (a large one is counted over a few
// listings: "считается" until then).
async function showFiles() {
  const response = await fetch("/api/files");
  if (!response.ok) return;
  const files = await response.json();
  const body = document.getElementById("files");
  body.replaceChildren();
  for (const file of files) {
    const row = text("tr");
    const link = text("a", file.name);
    link.href = "/files/" + encodeURIComponent(file.name);
    link.download = file.name;
    const cell = text("td");
    cell.append(link);
    row.append(cell, text("td", sizeFormat.format(file.size / 1024) + " КБ"),
               text("td", file.records === null ? "считается" : number(file.records)));
    body.append(row);
  }
}

// The files of the modules' recordings as the page last saw them: a new one (a recording that
// began again) is listed at once.
let shownFiles = "";
function followFiles(view) {
  const files = view.modules.map((module) => module.file).join("\n");
  if (files === shownFiles) return;
  shownFiles = files;
  showFiles();
}

function follow() {
  const link = document.getElementById("link");
  const events = new EventSource("/api/events");
  events.onopen = () => { link.textContent = "Связь с логгером есть: страница обновляется с каждой записью."; link.className = "link"; };
  events.onerror = () => { link.textContent = "Нет связи с логгером: он остановлен или недоступен. Повторное подключение…"; link.className = "link lost"; };
  events.onmessage = (message) => {
    const view = JSON.parse(message.data);
    show(view);
    followFiles(view);
  };
}

follow();
showFiles();
setInterval(showFiles, 5000);
