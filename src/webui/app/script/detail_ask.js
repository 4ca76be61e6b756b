function threadKey() { return effectiveDetailId() || "live"; }
function renderThread() {
  const entries = chatByTx.get(threadKey()) || [];
  const thread = $("thread");
  const am = viewingLive ? activeMeeting() : null;
  if (!entries.length && am && am.liveSession === "unavailable") {
    thread.innerHTML = '<div class="secondary" style="font-size:12.5px">Questions can be asked once this meeting\'s transcript is ready, after the meeting.</div>';
  } else if (!entries.length) {
    thread.innerHTML = '<div class="secondary" style="font-size:12.5px">Ask anything about ' +
      (viewingLive ? "the live conversation" : "this meeting") + ', or pick a quick prompt above.</div>';
  } else {
    thread.innerHTML = entries.map((m) => '<div class="msg ' + (m.role === "user" ? "user" : (m.role === "failed" ? "failed" : "ai")) +
      ' selectable" dir="auto">' + esc(m.text) + '</div>').join("");
  }
  thread.scrollTop = thread.scrollHeight;
  $("btnAsk").disabled = askPending.has(threadKey());
}

async function askQuestion() {
  const question = $("askInput").value.trim();
  const id = effectiveDetailId();
  if (!question || !id) return;
  const key = threadKey();
  // One question per meeting at a time: Enter and the quick prompts wait for the answer as "Ask" does.
  if (askPending.has(key)) return;
  askPending.add(key);
  if (!chatByTx.has(key)) chatByTx.set(key, []);
  const entries = chatByTx.get(key);
  entries.push({ role: "user", text: question });
  $("askInput").value = "";
  renderThread();
  // A refusal is no answer: it is told as a failure, in the thread where the answer would be.
  let entry;
  try {
    const reply = await api("/local-api/transcripts/" + encodeURIComponent(id) + "/ask", { method: "POST", body: { question } });
    entry = { role: "ai", text: str(reply.answer) || "No answer returned." };
  } catch (e) {
    entry = { role: "failed", text: failureText("The question could not be answered", e) };
  }
  entries.push(entry);
  askPending.delete(key);
  renderThread();
}
