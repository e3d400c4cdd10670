// The guides: short, practical articles on preparing for conversations.
const PRACTICE = "Brisvander's Practice asks questions drawn from your notes, earlier sessions and session files, and checks your spoken or typed answers against them.";
const RULES = "Where the conversation's rules forbid outside help, use Brisvander only to prepare and to review afterwards.";

const g = (slug, title, description, sections) => ({ slug, title, description, sections });

export const GUIDES = [
  g("ai-answers-from-your-own-documents", "AI answers from your own documents", "Why answers drawn from your own files are easier to trust, and how Brisvander shows where each comes from.", [
    { h: "Answers with their source", body: ["An answer is only as good as what it rests on. Brisvander searches your kept folders and session files and answers first from the passage that fits; Knowledge shows each passage with its file and lines, so you can check before you speak."] },
    { h: "How it searches", body: ["It combines keyword search, code terms and on-device embeddings, then reranks the passages, all on this computer."] },
  ]),
  g("ai-assistant-for-consultants", "An AI assistant for consultants", "Keep client material at hand in calls without sending it to a chat service.", [
    { h: "Client material stays put", body: ["Keep each client's folder on your computer. The search index and the models run locally, so the documents are not uploaded to answer a question."] },
    { h: "Before the call", body: ["Add the statement of work and the last status report as session files, and practise the questions you expect."] },
  ]),
  g("ai-coding-interviews", "AI and coding interviews", "How to prepare for coding interviews honestly, with your own code and notes.", [
    { h: "Prepare, don't outsource", body: ["Coding interviews test how you think. " + RULES] },
    { h: "Practise explaining", body: ["Keep the repositories you want to talk about and practise explaining them: " + PRACTICE] },
  ]),
  g("ai-conversation-assistant-for-calls", "An AI conversation assistant for calls", "What a conversation assistant does during a call, and what Brisvander does on your computer.", [
    { h: "What happens", body: ["Brisvander transcribes both sides of the call, notices questions and shows short answer cards from your own material while the conversation goes on."] },
    { h: "What it needs", body: ["A Linux computer, your microphone and the computer's sound. See [Set up Brisvander](/help/set-up-brisvander)."] },
  ]),
  g("ai-meeting-assistant-without-a-bot", "An AI meeting assistant without a bot", "Brisvander listens on your computer instead of joining the meeting as another participant.", [
    { h: "No extra participant", body: ["Many meeting assistants join the call as a bot. Brisvander does not: it hears what your computer hears. Tell the others that it listens."] },
    { h: "Where the transcript goes", body: ["It stays on your computer unless you keep the session on a remote account. See [Privacy and security](/privacy-and-security)."] },
  ]),
  g("ai-mock-interview-practice", "AI mock interview practice", "Rehearse an interview out loud with questions from your own CV and the job description.", [
    { h: "Mock interviews", body: [PRACTICE, "Answer by voice to rehearse the real thing; questions can be read aloud."] },
    { h: "Weak spots", body: ["Questions you answered poorly come back in a weak-spot round until your answers hold up."] },
  ]),
  g("ai-that-runs-on-your-computer", "AI that runs on your computer", "What runs on the device in Brisvander and what can use the cloud.", [
    { h: "On the device", body: ["Speech recognition, search, reranking and text recognition of scanned pages run on this computer with models it downloads once and checks against their digests."] },
    { h: "Optional cloud", body: ["Cloud speech services and cloud answers are used only when you choose them, and every byte that leaves is recorded in Settings → This computer."] },
  ]),
  g("ask-questions-about-a-large-codebase", "Ask questions about a large codebase", "Find the function that answers a question about a large repository.", [
    { h: "Index the repository", body: ["Keep the repository folder under Knowledge. Files that its ignore files exclude are skipped, and code is split along its syntax."] },
    { h: "Ask", body: ["Ask in the knowledge page's ask box, or let a live session find the passage when someone asks about the code."] },
  ]),
  g("campus-placement-interview-preparation", "Campus placement interview preparation", "Prepare for placement interviews from your CV, projects and course notes.", [
    { h: "Start from your CV", body: ["Add your CV and the company's role description. " + PRACTICE] },
    { h: "Projects", body: ["Be ready to explain every project on your CV in two minutes: what you built, what was hard, what you would change."] },
  ]),
  g("can-i-use-ai-in-a-job-interview", "Can I use AI in a job interview?", "It depends on the employer's rules. Where they forbid it, use AI to prepare, not during the interview.", [
    { h: "Ask, or assume not", body: ["Some employers allow notes or tools; many forbid any outside help. If you are not sure, ask. Using a tool that is forbidden can cost you the offer."] },
    { h: "What is always fine", body: ["Preparing with your own material and rehearsing out loud. " + PRACTICE] },
  ]),
  g("can-interviewers-tell-if-you-use-ai", "Can interviewers tell if you use AI?", "Often they can, and it is the wrong question: be open about what you use.", [
    { h: "Signs they notice", body: ["Pauses before every answer, eyes reading off screen, and answers that do not sound like you are easy to spot."] },
    { h: "Be open", body: ["If you want to use an assistant, say so and ask. " + RULES] },
  ]),
  g("does-an-ai-meeting-assistant-record-my-calls", "Does an AI meeting assistant record my calls?", "What Brisvander keeps from a call and where.", [
    { h: "What Brisvander keeps", body: ["It transcribes the call to find questions. A session you keep is stored with its transcript; a private session stays on this computer, sealed."] },
    { h: "Tell the others", body: ["Whatever the tool, tell the people on the call. See [Tell the others before you start](/help/tell-the-others-before-you-start)."] },
  ]),
  g("explain-your-own-code-in-an-interview", "Explain your own code in an interview", "Walk through a project you wrote: its shape, its trade-offs and its faults.", [
    { h: "Know your own code", body: ["Keep the repository and ask yourself the questions an interviewer would: why this structure, what breaks under load, what you would test next."] },
    { h: "Practise aloud", body: [PRACTICE] },
  ]),
  g("f1-visa-interview-preparation", "F1 visa interview preparation", "Short, honest answers about your studies, funding and plans.", [
    { h: "What is asked", body: ["Why this course and university, how you will pay, and what you will do after. Answers should be short and match your documents."] },
    { h: "Rehearse", body: ["Add your admission letter and financial papers as session files and practise: " + PRACTICE, "A visa interview allows no outside help: prepare before it."] },
  ]),
  g("how-to-prepare-for-an-ai-led-job-interview", "How to prepare for an AI-led job interview", "Interviews run by software reward clear, complete answers.", [
    { h: "Clear structure", body: ["Answer in a structure: the situation, what you did, the result. The [STAR answer builder](/tools/star-answer-builder) helps you draft them."] },
    { h: "Rehearse with a timer", body: [PRACTICE] },
  ]),
  g("in-person-interview-preparation", "In-person interview preparation", "Prepare for an interview in a room, where only your memory helps.", [
    { h: "Nothing on screen", body: ["In a room you have no screen to read. Practise until the key facts come without notes."] },
    { h: "Practise", body: [PRACTICE] },
  ]),
  g("investor-pitch-qa-preparation", "Investor pitch Q&A preparation", "Be ready for the questions after a pitch: numbers, market and team.", [
    { h: "The hard questions", body: ["Investors ask about the numbers, the market and why your team. Keep the deck and the model as session files."] },
    { h: "Practise", body: [PRACTICE] },
  ]),
  g("mba-admission-interview-preparation", "MBA admission interview preparation", "Tell your story and your goals in your own words.", [
    { h: "Your story", body: ["Why an MBA, why now, why this school. Draft the stories behind your application with the [STAR answer builder](/tools/star-answer-builder)."] },
    { h: "Practise", body: [PRACTICE] },
  ]),
  g("medical-school-interview-preparation", "Medical school interview preparation", "Ethics scenarios, motivation and your experience.", [
    { h: "Scenarios", body: ["Practise reasoning aloud through ethics scenarios: the facts, the options, and what you would do and why."] },
    { h: "Practise", body: [PRACTICE] },
  ]),
  g("one-way-video-interviews", "One-way video interviews", "Recorded interviews with a timer: structure and rehearsal help most.", [
    { h: "The format", body: ["You see a question and record your answer within a time limit. There is usually one attempt."] },
    { h: "Rehearse", body: [PRACTICE] },
  ]),
  g("phone-and-video-screening-interviews", "Phone and video screening interviews", "Short screening calls: your CV, your motivation and the basics of the role.", [
    { h: "What a screen checks", body: ["That your CV holds up, that you understand the role, and what you expect."] },
    { h: "Prepare", body: ["Add your CV and the job description as session files. " + PRACTICE] },
  ]),
  g("questions-after-a-presentation", "Questions after a presentation", "Anticipate the audience's questions and answer from your own material.", [
    { h: "Anticipate", body: ["Most questions after a talk ask for a number, a source or a limitation. Keep your sources with the slides."] },
    { h: "Live", body: ["With the audience's knowledge, a live session can show the passage that answers a question while you talk."] },
  ]),
  g("questions-to-ask-at-the-end-of-an-interview", "Questions to ask at the end of an interview", "Good questions show you understood the role.", [
    { h: "Good questions", body: [
      "- What would success look like in the first six months?",
      "- What is the hardest problem the team has now?",
      "- How does the team decide what to build next?",
    ] },
  ]),
  g("quiz-yourself-from-your-notes", "Quiz yourself from your notes", "Turn your notes into questions and find what you don't know yet.", [
    { h: "From notes to questions", body: ["Keep your notes folder. " + PRACTICE] },
    { h: "Come back to weak spots", body: ["Weak spots come back in their own round until you answer them well."] },
  ]),
  g("rfp-clarification-questions-and-calls", "RFP clarification questions and calls", "Answer clarification questions on a proposal from the proposal itself.", [
    { h: "Keep the documents together", body: ["Add the request for proposal and your response as session files. During the clarification call the answer cards point to the sections that match."] },
  ]),
  g("sales-discovery-call-preparation", "Sales discovery call preparation", "Prepare the questions you ask and the facts you may be asked for.", [
    { h: "Your questions", body: ["Plan the questions about the customer's problem, process and timing before the call."] },
    { h: "Their questions", body: ["Keep product sheets and pricing notes; answer cards draw their facts from them first."] },
  ]),
  g("star-method-interview-answers", "STAR method interview answers", "Situation, task, action, result: a structure for behavioural questions.", [
    { h: "The four parts", body: [
      "- Situation: where and when, in one sentence.",
      "- Task: what you had to achieve.",
      "- Action: what you did, in the first person.",
      "- Result: what changed, with a number if you have one.",
    ] },
    { h: "Draft yours", body: ["Use the [STAR answer builder](/tools/star-answer-builder); it runs in your browser and sends nothing."] },
  ]),
  g("strengths-and-weaknesses-interview-answers", "Strengths and weaknesses interview answers", "Name a real strength with proof, and a real weakness with what you do about it.", [
    { h: "Strengths", body: ["Pick one that matters for the role and back it with a short example."] },
    { h: "Weaknesses", body: ["Pick a real one, and say what you do to manage it. Avoid a strength in disguise."] },
  ]),
  g("system-design-questions-about-your-own-system", "System design questions about your own system", "Explain a system you built: its parts, its limits and its trade-offs.", [
    { h: "Draw it first", body: ["Be able to sketch the main parts and how data moves between them, then the limits: what breaks first, and why."] },
    { h: "Practise", body: ["Keep the design documents and the code. " + PRACTICE] },
  ]),
  g("take-home-assignment-walkthrough", "Take-home assignment walkthrough", "Present the assignment you handed in and answer questions about it.", [
    { h: "Walk through it", body: ["Explain the choices you made, what you left out and what you would do with more time."] },
    { h: "Practise", body: ["Keep the assignment's repository. " + PRACTICE] },
  ]),
  g("tell-me-about-a-project-you-led", "Tell me about a project you led", "A clear story of a project: the goal, your part, the hard moment and the result.", [
    { h: "Structure", body: ["Use the STAR structure; the [STAR answer builder](/tools/star-answer-builder) helps. Be specific about your own part."] },
  ]),
  g("tell-me-about-yourself", "Tell me about yourself", "A two-minute answer: present, past, and why this role.", [
    { h: "Present, past, future", body: ["Start with what you do now, then what brought you here, then why this role. Two minutes is enough."] },
    { h: "Rehearse", body: [PRACTICE] },
  ]),
  g("upsc-personality-test-preparation", "UPSC personality test preparation", "Prepare for the interview board with your application and current affairs.", [
    { h: "Your application", body: ["Questions often start from your detailed application form: your district, your subjects, your hobbies."] },
    { h: "Practise", body: [PRACTICE, "The board allows no outside help: prepare before it."] },
  ]),
  g("viva-preparation", "Viva preparation", "Defend your thesis or project: know its methods, limits and sources.", [
    { h: "Know your work", body: ["Examiners ask why you chose your method, what its limits are and what you would do next."] },
    { h: "Practise from the thesis", body: ["Keep the thesis and its sources. " + PRACTICE, "A viva allows no outside help: prepare before it."] },
  ]),
];
