// ---------- shared helpers ----------

async function api(path, options) {
  const opts = options || {};
  const init = { method: opts.method || "GET", headers: { "X-Tovren-Desktop-Token": UI_TOKEN } };
  if (opts.body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(opts.body);
  }
  const res = await fetch(path, init);
  let data = {};
  try { data = await res.json(); } catch (e) { data = {}; }
  if (data === null || typeof data !== "object") data = {};
  if (!res.ok) throw new Error(data.error || data.message || ("HTTP " + res.status));
  return data;
}

// Replaces an element's markup only when it changed: an unchanged list keeps its nodes, the user's text
// selection and its scroll position, and costs no layout.
const shownHtml = new WeakMap();
function setHtml(el, html) {
  if (shownHtml.get(el) === html) return;
  shownHtml.set(el, html);
  el.innerHTML = html;
}

// Fills a select with [label, value] options unless it has the focus (it may be open) or already holds them.
function setOptions(sel, options, value) {
  if (document.activeElement === sel) return;
  const key = JSON.stringify(options);
  if (sel.dataset.options !== key) {
    sel.replaceChildren(...options.map(([label, v]) => new Option(label, v)));
    sel.dataset.options = key;
  }
  sel.value = value;
  if (sel.selectedIndex < 0) sel.value = "";
}

function esc(value) {
  if (value === null || value === undefined) return "";
  return String(value).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
}
function str(value) { return typeof value === "string" ? value : ""; }

function fmtSecs(value) {
  const n = Number(value);
  const s = Math.max(0, Number.isFinite(n) ? Math.floor(n + 0.5) : 0);
  const mm = Math.floor(s / 60), ss = s % 60;
  return (mm < 10 ? "0" : "") + mm + ":" + (ss < 10 ? "0" : "") + ss;
}
function parseTime(value) {
  if (value === null || value === undefined || value === "") return null;
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? null : d;
}
// Building a locale formatter is what makes date formatting slow: build each once.
const TIME_FORMAT = new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "2-digit" });
const DATE_FORMAT = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", year: "numeric" });
// Every render shows the same few hundred dates again: each text is formatted once.
const formattedTimes = new Map();
function remembered(cache, value, make) {
  const key = String(value);
  let text = cache.get(key);
  if (text === undefined) {
    if (cache.size > 4000) cache.clear();
    text = make();
    cache.set(key, text);
  }
  return text;
}
function fmtTimeShort(value) {
  if (value === null || value === undefined || value === "") return "";
  return remembered(formattedTimes, "t" + value, () => {
    const d = parseTime(value);
    return d ? TIME_FORMAT.format(d) : "";
  });
}
function fmtDateFull(value) {
  if (value === null || value === undefined || value === "") return "";
  return remembered(formattedTimes, "d" + value, () => {
    const d = parseTime(value);
    return d ? DATE_FORMAT.format(d) + " \u00b7 " + TIME_FORMAT.format(d) : String(value);
  });
}
function dateBucketLabel(value, midnightMs) {
  const d = parseTime(value);
  if (!d) return "Earlier";
  let midnight = midnightMs;
  if (midnight === undefined) { const m = new Date(); m.setHours(0, 0, 0, 0); midnight = m.getTime(); }
  const t = d.getTime();
  if (t >= midnight) return "Today";
  if (t >= midnight - 86400000) return "Yesterday";
  return "Earlier";
}

function signedIn() { return !!(S && S.authenticated); }
function activeMeeting() { return S && S.activeMeeting ? S.activeMeeting : null; }
function cfg() { return (S && S.config) || {}; }

// Cloud ids may arrive as numbers; every comparison is on their text.
function sameId(a, b) { return a !== null && a !== undefined && b !== null && b !== undefined && String(a) === String(b); }
function isRecordFor(reply, id) {
  return !!reply && typeof reply === "object" && !Array.isArray(reply) && sameId(reply.id, id);
}

// A reply to a request about one meeting changes that meeting only: the record shown (when it is still that
// meeting), the live transcript (when it is that meeting) and the cached list. Replies that are not that
// meeting's record ({"ok": true}, null, another id) change nothing. Returns whether the reply was a record.
function applyRecordReply(id, reply) {
  if (!isRecordFor(reply, id)) return false;
  if (currentTx && sameId(currentTx.id, id)) currentTx = reply;
  if (S && S.activeLiveTranscript && sameId(S.activeLiveTranscript.id, id)) S.activeLiveTranscript = reply;
  if (S && Array.isArray(S.transcripts)) {
    const i = S.transcripts.findIndex((t) => t && typeof t === "object" && sameId(t.id, id));
    if (i >= 0) S.transcripts[i] = reply;
  }
  return true;
}

// Applies a change to every copy of one meeting's record that the page holds.
function updateRecords(id, change) {
  const seen = new Set();
  const targets = [currentTx, S && S.activeLiveTranscript];
  if (S && Array.isArray(S.transcripts)) targets.push(...S.transcripts);
  for (const rec of targets) {
    if (!rec || typeof rec !== "object" || seen.has(rec) || !sameId(rec.id, id)) continue;
    seen.add(rec);
    change(rec);
  }
}

function shownRecordIs(id) { return currentView === "detail" && sameId(effectiveDetailId(), id); }

// ---------- the notice bar ----------
// The bar shows the newest notice, whoever made it. A notice of the page's own (the answer to what the user
// did) stands until it is dismissed, replaced, or what it tells of ends; the program's status message comes
// back over it only when the program put it up later. Dismiss takes away the notice it is pressed on: the
// program's message is cleared in the program only when it is the one shown, and a message of the program
// that still stands under a dismissed notice of the page is shown again.
//
// `noticeFrom`: "program" (the snapshot's status message), the kind of what the page's notice tells of (a
// request's key, see sendOnce), or "" for any other notice of the page.
let noticeFrom = "";
// While a notice of the page's own is shown: when it went up, and the program's message standing then.
let pageNotice = null;
// The program's message last dismissed here, until the program's state no longer carries it.
let dismissedProgramKey = "";

function programMessage() {
  const m = S && S.statusBanner;
  return m && typeof m === "object" && str(m.message) !== "" ? m : null;
}
// A message of the program is told apart by when it went up (a message put up again is a new one).
function programKey(m) { return m ? String(m.at === undefined ? "" : m.at) + "|" + (m.isError === true) + "|" + m.message : ""; }
function programIsNewer(m) {
  if (!pageNotice) return true;
  if (typeof m.at === "number") return m.at > pageNotice.at;
  return programKey(m) !== pageNotice.programKey;
}

function putNotice(message, isError) {
  const text = String(message === undefined || message === null ? "" : message).replace(/\u2014/g, "-");
  if (S && !signedIn() && !guestMode) {
    const w = $("welcomeNotice");
    w.textContent = text;
    w.classList.toggle("hidden", text === "");
    w.classList.toggle("error", !!isError);
  }
  $("noticeText").textContent = text;
  $("noticeBar").classList.toggle("error", !!isError);
  $("noticeBar").classList.remove("hidden");
}
function showNotice(message, isError, from) {
  putNotice(message, isError);
  noticeFrom = from || "";
  pageNotice = { at: Date.now(), programKey: programKey(programMessage()) };
}
function hideNotice() {
  $("noticeBar").classList.add("hidden");
  $("welcomeNotice").classList.add("hidden");
  noticeFrom = "";
  pageNotice = null;
}
function errorNotice(e, from) { showNotice(e && e.message ? e.message : String(e), true, from); }

// A failure in the user's words: what failed, then why (the program's or the cloud's reason). A reason that
// already names the action (the program's own sentence for a call that got no answer) stands alone.
function failureText(action, e) {
  const reason = String(e && e.message !== undefined ? e.message : (e === undefined || e === null ? "" : e)).trim() || "Request failed";
  if (!action || (e && e.whole === true) || reason.startsWith(action)) return reason;
  return action + ": " + reason + (/[.!?]$/.test(reason) ? "" : ".");
}
// An error whose text is already the whole sentence the user reads.
function wholeError(text) { const e = new Error(text); e.whole = true; return e; }
function failNotice(action, e, from) { showNotice(failureText(action, e), true, from); }

// What a notice of kind `from` told of has ended (the same kind of request worked since): it goes.
function settleNotice(from) {
  if (!from || noticeFrom !== from) return;
  hideNotice();
  renderNotice();
}

// After every render: the program's message when it is newer than what is shown, or gone when the program
// took it back.
function renderNotice() {
  const m = programMessage();
  if (!m) dismissedProgramKey = "";
  if (m && programKey(m) !== dismissedProgramKey) {
    if (noticeFrom === "program" || programIsNewer(m)) {
      putNotice(m.message, m.isError === true);
      noticeFrom = "program";
      pageNotice = null;
    }
  } else if (noticeFrom === "program") {
    // The program took its message back: it no longer holds (a device is back, a sign-in came).
    hideNotice();
  }
}

function dismissNotice() {
  if (noticeFrom === "program") {
    dismissedProgramKey = programKey(programMessage());
    hideNotice();
    api("/local-api/dismiss-banner-msg", { method: "POST" }).catch(() => { });
    return;
  }
  hideNotice();
  renderNotice();
}

// ---------- controls that send ----------
// A control that sends a request waits for its answer: until then it is disabled and shows that it works,
// so a second click (or Enter) sends nothing more. A request is named by what it acts on ("signin",
// "share:tx_1"): a control drawn again meanwhile, or showing another meeting by then, shows the state of its
// own request. A new attempt takes away the error notice of the one before.
const sendingNow = new Set();
const sendingControls = new Map();  // control -> its request's key as it stands now

function sendsRequests(el, keyNow) { sendingControls.set(el, keyNow || (() => el.id)); }
function sendKeyOf(el) {
  const keyNow = sendingControls.get(el);
  if (keyNow) return keyNow();
  return el.getAttribute("data-send-key") || el.id;
}
function markSending(el, busy) {
  if (busy) {
    el.disabled = true;
    el.classList.add("busy");
    el.setAttribute("aria-busy", "true");
  } else if (el.classList.contains("busy")) {
    el.disabled = false;
    el.classList.remove("busy");
    el.removeAttribute("aria-busy");
  }
}
function drawSending() {
  for (const el of sendingControls.keys()) markSending(el, sendingNow.has(sendKeyOf(el)));
  document.querySelectorAll("[data-send-key]").forEach((el) => markSending(el, sendingNow.has(el.getAttribute("data-send-key"))));
  // A slow export says so in its select, whose first option stands for the select itself.
  const exportSel = $("exportSelect");
  if (exportSel && exportSel.options.length) {
    exportSel.options[0].textContent = exportSel.classList.contains("busy") ? "Exporting..." : "Export";
  }
}
// Runs `work` as the request named `key`, unless that request is still on its way. A failure becomes an
// error notice of that request; `work` catches what it answers otherwise.
// `action` names what fails in the user's words ("The share link could not be made").
async function sendOnce(key, work, action) {
  if (!key || sendingNow.has(key)) return;
  sendingNow.add(key);
  if (noticeFrom === key) hideNotice();
  drawSending();
  try {
    await work();
  } catch (e) {
    failNotice(action, e, key);
  } finally {
    sendingNow.delete(key);
    drawSending();
  }
}
function sendFrom(el, work) { return sendOnce(sendKeyOf(el), work); }

// State events counted as they arrive. A read that a state event overtook may be older than that event,
// and drawn over it the page would keep the old state until the next change: such a read is made again,
// so the state shown is one read after every event the page has had.
let stateEventsSeen = 0;

async function loadState() {
  try {
    for (let tries = 0; tries < 5; tries++) {
      const before = stateEventsSeen;
      const read = await api("/local-api/state");
      if (stateEventsSeen !== before) continue;
      S = read;
      renderAll();
      return;
    }
  } catch (e) {
    console.error("state load failed", e);
  }
}

// Every setting is one kind of save: a later one that works takes an earlier refusal away.
async function savePatch(patch, from) {
  const kind = from || "config";
  try {
    await api("/local-api/config", { method: "POST", body: patch });
    settleNotice(kind);
    await loadState();
  } catch (e) { errorNotice(e, kind); }
}

function navigate(view) {
  if (view === "live_meeting") { openLiveMeetingWorkspace(); return; }
  if (view === "library" || view === "home") view = "meetings";
  if (view === "how") view = "settings";
  // What the detail view's fields hold goes to its meetings before the view shows something else.
  if (view !== "detail") leaveDetailFields();
  // A view opens at its top, whatever the one before was scrolled to.
  if (view !== currentView || view === "detail") $("canvas").scrollTop = 0;
  currentView = view;
  if (view !== "detail") { viewingLive = false; detailShows++; detailLoading = null; }
  $("canvas").classList.toggle("detail-mode", view === "detail");
  $("canvasArea").classList.toggle("detail-mode", view === "detail");
  for (const name of ["meetings", "detail", "dictation", "settings"])
    $("view-" + name).classList.toggle("hidden", name !== view);
  const navView = view === "detail" ? "meetings" : view;
  document.querySelectorAll("nav button[data-nav]").forEach((b) =>
    b.classList.toggle("active", b.getAttribute("data-nav") === navView));
}
