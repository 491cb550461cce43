// A support ticket, end to end: a Python node classifies it, the model drafts an answer for its
// kind, and a person approves the answer before the program ends.
const triage = program.graph("support_triage");

triage.channel("messages", {reducer: "append", default: []});
triage.channel("route");
triage.channel("approved", {default: false});

triage.node("classify", "classify_ticket");
triage.node("billing", {type: "llm_call", config: {instructions: "Answer the billing question in one sentence."}});
triage.node("bug", {type: "llm_call", config: {instructions: "Triage the bug report in one sentence."}});
triage.node("approve", command.awaitInput({writes: "approved", prompt: "Send this answer?",
                                           schema: {type: "boolean"}}));

triage.edge(START, "classify");
triage.edge("classify", {condition: "route_channel", routes: {billing: "billing", bug: "bug"}});
triage.edge("billing", "approve").edge("bug", "approve").edge("approve", END);

program.entry(triage);
