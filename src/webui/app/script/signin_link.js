// ---------- sign-in link question ----------
// A sign-in link that no sign-in here asked for waits for the user: the program holds it and the page
// shows whose account it is. The answer names the link it was given for, so it never lands on a newer one.

let signInLinkAnswering = false;

function renderSignInLink() {
  const q = S && S.pendingSignInLink && typeof S.pendingSignInLink === "object" ? S.pendingSignInLink : null;
  $("linkAsk").classList.toggle("hidden", !q);
  if (!q) return;
  const email = str(q.email);
  setHtml($("linkAskTitle"), email ? "Sign in as <span class=\"selectable\">" + esc(email) + "</span>?" : "Sign in with this link?");
  $("linkAskSwitch").classList.toggle("hidden", !signedIn());
  $("btnLinkSignIn").disabled = signInLinkAnswering;
  $("btnLinkIgnore").disabled = signInLinkAnswering;
}

async function answerSignInLink(route) {
  const q = S && S.pendingSignInLink;
  if (!q || signInLinkAnswering) return;
  signInLinkAnswering = true;
  renderSignInLink();
  try {
    await api("/local-api/auth/" + route, { method: "POST", body: { id: q.id } });
  } catch (e) { errorNotice(e); }
  signInLinkAnswering = false;
  await loadState();
  renderSignInLink();
}

$("btnLinkSignIn").addEventListener("click", () => answerSignInLink("link-sign-in"));
$("btnLinkIgnore").addEventListener("click", () => answerSignInLink("link-ignore"));
