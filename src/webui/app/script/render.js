// ---------- render cycle ----------

function renderAll() {
  if (!S) return;
  if (signedIn()) signInRequested = false;
  const am = activeMeeting();
  const pending = Array.isArray(S.pendingSpool) ? S.pendingSpool : [];
  const welcome = !signedIn() && !guestMode && ((!am && pending.length === 0) || signInRequested);
  $("welcome").classList.toggle("hidden", !welcome);
  $("shell").classList.toggle("hidden", welcome);
  $("tabEmail").classList.toggle("hidden", S.emailMagicCodeAvailable === false);
  renderNotice();
  renderSidebar();
  renderMeetingsParts();
  renderDictationView();
  renderSettingsView();
  renderMeetingsList();
  if (currentView === "detail") renderDetailWorkspace(false);
  renderSignInLink();
  drawSending();
}

function renderSidebar() {
  const c = cfg();
  const user = S.user && typeof S.user === "object" ? S.user : {};
  $("userLine").textContent = str(user.name) || str(user.email) || str(c.userName) || str(c.userEmail) ||
    (signedIn() ? "Signed in" : "Offline mode");
  $("shortcutHint").textContent = "Press " + (str(S.hotkeyLabel) || "Right Alt / F24") + " to dictate";
  $("btnSidebarSignIn").classList.toggle("hidden", signedIn());
  const sel = $("orgSelect");
  sel.classList.toggle("hidden", !signedIn());
  if (signedIn()) {
    const orgs = (Array.isArray(S.orgs) ? S.orgs : []).filter((o) => o && typeof o === "object");
    setOptions(sel, [["Personal", ""], ...orgs.map((o) => [str(o.name) || String(o.id), String(o.id)])], str(c.activeOrgId));
  }
  const am = activeMeeting();
  $("navLiveDot").classList.toggle("hidden", !am);
  $("livePill").classList.toggle("hidden", !am);
  if (am) {
    $("livePillLabel").textContent = am.paused ? "Paused" : "Live";
    $("livePillDot").style.animationPlayState = am.paused ? "paused" : "running";
    $("livePillClock").textContent = fmtSecs(am.elapsedSeconds);
  }
  const mic = S.permissions && S.permissions.microphone;
  $("navPermDot").classList.toggle("hidden", mic === "granted");
}
