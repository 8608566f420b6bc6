// The signed-in user's dictionary: replacement rules and terms, kept by the web service and
// shared across the user's devices. The texts of this tab are fixed, not translated.
import { useEffect, useState, useSyncExternalStore, type KeyboardEvent, type ReactNode } from "react";
import { addReplacement, addTerm, deleteVocabularyItem, fetchVocabulary } from "../api";
import { VocabularyEditor, type VocabularyApi } from "./vocabularyEditor";

const SERVICE: VocabularyApi = { fetchVocabulary, addReplacement, addTerm, deleteVocabularyItem };

/** Enter, but not the one that ends an input method's composition. */
function onEnter(run: () => void) {
  return (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter" || e.nativeEvent.isComposing) return;
    e.preventDefault();
    run();
  };
}

const FIELD =
  "rounded-[0.375rem] border border-[#e0d8ce] bg-white px-2 py-1 text-sm text-[#3d3529] outline-none placeholder:text-[#c4b8a8] focus:border-[#a09080]";

function RemoveButton({ label, onClick }: { label: string; onClick: () => void }) {
  return (
    <button
      type="button"
      aria-label={label}
      onClick={onClick}
      className="shrink-0 px-1 text-[#a09080] transition-colors hover:text-red-600"
    >
      ×
    </button>
  );
}

function Card({ testId, title, line, children }: { testId: string; title: string; line: string; children: ReactNode }) {
  return (
    <section className="rounded-[0.75rem] border border-[#e8e0d8] bg-[#f9f5f0] p-4" data-testid={testId}>
      <h3 className="text-sm font-semibold text-[#5a5044]">{title}</h3>
      <p className="mb-3 text-xs text-[#8a7e72]">{line}</p>
      {children}
    </section>
  );
}

function RuleField(p: {
  testId: string;
  placeholder: string;
  value: string;
  onChange: (v: string) => void;
  onEnter: () => void;
}) {
  return (
    <input
      data-testid={p.testId}
      className={`w-[8rem] min-w-0 ${FIELD}`}
      placeholder={p.placeholder}
      value={p.value}
      onChange={(e) => p.onChange(e.target.value)}
      onKeyDown={onEnter(p.onEnter)}
    />
  );
}

export function VocabularyTab() {
  const [editor] = useState(() => new VocabularyEditor(SERVICE));
  const s = useSyncExternalStore(editor.subscribe, editor.snapshot);
  useEffect(() => {
    void editor.load();
  }, [editor]);

  const addRule = () => void editor.addRule();

  return (
    <div className="mx-auto flex w-full max-w-[42rem] flex-col gap-4 p-8" data-testid="vocabulary-tab">
      <div>
        <div className="text-xs font-bold tracking-widest text-[#a09080]">VOCABULARY</div>
        <h2 className="text-2xl font-bold text-[#3d3529]">Vocabulary</h2>
        <p className="text-sm text-[#8a7e72]">
          Custom replacements and terms to improve your dictation. Synced across your devices.
        </p>
      </div>

      {s.error !== "" && (
        <div
          role="alert"
          data-testid="vocabulary-error"
          className="rounded-[0.5rem] border border-red-300 bg-red-50 px-3 py-2 text-sm text-red-700"
        >
          {s.error}
        </div>
      )}

      <Card
        testId="rules"
        title="Replacements · 替换规则"
        line="把听写经常认错的词，自动换成你要的词。例如 论色 → 润色。"
      >
        {s.rules.length > 0 && (
          <ul className="mb-3 flex flex-col gap-2">
            {s.rules.map((r) => (
              <li
                key={String(r.id)}
                data-testid="rule"
                className="flex items-center gap-2 rounded-[0.5rem] border border-[#e8e0d8] bg-white px-3 py-2 text-sm"
              >
                <span className="min-w-0 font-medium text-[#3d3529] [overflow-wrap:anywhere]">{r.from}</span>
                <span className="shrink-0 font-light text-[#a09080]">→</span>
                <span className="min-w-0 font-medium text-[#3d3529] [overflow-wrap:anywhere]">{r.to}</span>
                <span className="ml-auto shrink-0">
                  <RemoveButton label={`Remove ${r.from}`} onClick={() => void editor.remove(r.id)} />
                </span>
              </li>
            ))}
          </ul>
        )}
        <div className="flex items-center gap-2">
          <RuleField
            testId="rule-from"
            placeholder="听错的词"
            value={s.from}
            onChange={editor.setFrom}
            onEnter={addRule}
          />
          <span className="text-[#a09080]">→</span>
          <RuleField testId="rule-to" placeholder="换成" value={s.to} onChange={editor.setTo} onEnter={addRule} />
          <button
            type="button"
            data-testid="rule-add"
            onClick={addRule}
            className="rounded-[0.375rem] bg-[#3d3529] px-3 py-1 text-sm text-white transition-colors hover:bg-[#5a5044]"
          >
            添加
          </button>
        </div>
      </Card>

      <Card
        testId="terms"
        title="Proper Nouns · 专名"
        line="人名、品牌、术语（如 Murmelix、MCP），用于提升识别准确率。"
      >
        <div className="flex flex-wrap items-center gap-2">
          {s.terms.map((t) => (
            <span
              key={String(t.id)}
              data-testid="term"
              className="flex max-w-full min-w-0 items-center gap-1 rounded-full border border-[#e8e0d8] bg-white py-1 pr-1 pl-3 text-sm text-[#3d3529]"
            >
              <span className="min-w-0 [overflow-wrap:anywhere]">{t.word}</span>
              <RemoveButton label={`Remove ${t.word}`} onClick={() => void editor.remove(t.id)} />
            </span>
          ))}
          <span className="rounded-full border border-dashed border-[#e0d8ce] px-3 py-1">
            <input
              data-testid="term-input"
              className="w-[7rem] bg-transparent text-sm text-[#3d3529] outline-none placeholder:text-[#c4b8a8]"
              placeholder="Add term..."
              value={s.term}
              onChange={(e) => editor.setTerm(e.target.value)}
              onKeyDown={onEnter(() => void editor.addTerm())}
            />
          </span>
        </div>
        <p className="mt-2 text-xs text-[#a09080]">Press Enter to add. Click × to remove.</p>
      </Card>
    </div>
  );
}
