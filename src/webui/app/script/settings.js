// ---------- settings view ----------

function appChipList() {
  const excluded = Array.isArray(cfg().excludedApps) ? cfg().excludedApps.filter((a) => typeof a === "string") : [];
  const chips = PRESET_APPS.slice();
  for (const name of excluded)
    if (!PRESET_APPS.some((p) => p.toLowerCase() === name.toLowerCase())) chips.push(name);
  return { chips, excluded };
}

function renderSettingsView() {
  const c = cfg();
  setSelect("#modeSelect", c.meetingMode === "ultimate" ? "ultimate" : "flagship");
  setSelect("#detectSelect", c.callDetectionEnabled === false ? "off" : (str(c.callDetectionMode) || "auto_record"));
  document.querySelectorAll("button.switch[data-switch]").forEach((b) =>
    b.classList.toggle("on", c[b.getAttribute("data-switch")] !== false));

  const { chips, excluded } = appChipList();
  setHtml($("appChips"), chips.map((name, i) => {
    const on = excluded.some((e) => e.toLowerCase() === name.toLowerCase());
    return '<button class="chip' + (on ? ' on' : '') + '" data-app-index="' + i + '" data-send-key="excluded-apps">' +
      (on ? "Excluded: " : "") + esc(name) + '</button>';
  }).join(""));

  const devices = (Array.isArray(S.inputDevices) ? S.inputDevices : []).filter((d) => typeof d === "string");
  setOptions($("micSelect"), [["System Default", ""], ...devices.map((d) => [d, d])], str(c.preferredMicDevice));
  $("activeMicLine").textContent = "Active: " + (str(S.activeMicName) || "System Default");

  const p = S.permissions || {};
  $("permMic").textContent = p.microphone === "granted" ? "Granted"
    : (p.microphone === "denied" ? "Blocked in System Settings" : "Permission required");
  $("btnGrantMic").classList.toggle("hidden", p.microphone === "granted");
  $("permAudio").textContent = p.systemAudio === "ready" ? "Ready (PulseAudio / PipeWire output monitor active)" : "Needs System Audio permission";
  $("permAx").textContent = p.accessibility === "granted" ? "Granted \u00b7 Auto-paste active across apps"
    : "Clipboard fallback active \u00b7 Grant Accessibility for automatic Ctrl+V paste, or click Reset Stale Permission after an update.";

  $("accountRow").classList.toggle("hidden", !signedIn());
  const user = S.user && typeof S.user === "object" ? S.user : {};
  $("accountTitle").textContent = str(user.email) || str(c.userEmail) || "Signed in";
  const server = $("serverInput");
  if (document.activeElement !== server) server.value = str(c.serverUrl) || DEFAULT_SERVER;
  $("welcomeServer").textContent = "Signing in to " + (str(c.serverUrl).trim() || DEFAULT_SERVER);
}

// The server an address names, as scheme and host (the program adds https:// to an address without one).
function serverOrigin(address) {
  let s = String(address || "").trim().replace(/\/+$/, "");
  if (s === "") s = DEFAULT_SERVER;
  if (!/^https?:\/\//i.test(s)) s = "https://" + s;
  try { const u = new URL(s); return u.protocol + "//" + u.host.toLowerCase(); } catch (e) { return s.toLowerCase(); }
}

// Another server signs the user out: the first Save says so, and only a second Save of the same address
// makes the change.
let serverSignOutAsked = null;
function saveServerAddress() {
  const value = $("serverInput").value;
  const current = str(cfg().serverUrl).trim() || DEFAULT_SERVER;
  const leaves = signedIn() && value.trim() !== "" && serverOrigin(value) !== serverOrigin(current);
  if (leaves && serverSignOutAsked !== value) {
    serverSignOutAsked = value;
    $("btnServerSave").textContent = "Save and sign out";
    showNotice("Saving " + value.trim() + " signs you out of " + serverOrigin(current) + ". Press Save and sign out to switch servers, then sign in there.", false, "btnServerSave");
    return;
  }
  forgetServerQuestion();
  return savePatch({ serverUrl: value }, "btnServerSave");
}
function forgetServerQuestion() {
  serverSignOutAsked = null;
  $("btnServerSave").textContent = "Save";
}

async function permissionAction(action, delayMs) {
  await api("/local-api/permissions/action", { method: "POST", body: { action } });
  setTimeout(loadState, delayMs);
}
