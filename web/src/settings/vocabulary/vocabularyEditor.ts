// The vocabulary tab's state: the user's replacement rules and terms as the web service keeps
// them, the three input fields and the latest failure. Every change goes to the service at once.
import type { Replacement, Term, VocabularyId, VocabularyList } from "../api";
import { StateStore } from "../history/stateStore";

export interface VocabularyApi {
  fetchVocabulary: () => Promise<VocabularyList>;
  addReplacement: (from: string, to: string) => Promise<Replacement>;
  addTerm: (word: string) => Promise<Term>;
  deleteVocabularyItem: (id: VocabularyId) => Promise<void>;
}

export interface VocabularyState {
  rules: Replacement[];
  terms: Term[];
  from: string;
  to: string;
  term: string;
  /** The latest failure's text; empty when none happened. */
  error: string;
}

/** A failure's message, or its text form when it carries none. */
export function failureText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (e !== null && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") {
    return (e as { message: string }).message;
  }
  return String(e);
}

const isText = (v: unknown): v is string => typeof v === "string";
const isId = (v: unknown): v is VocabularyId => typeof v === "number" || typeof v === "string";

export class VocabularyEditor extends StateStore<VocabularyState> {
  // Additions and deletions on their way: a second Enter before the first answer would otherwise
  // send the same item twice, since the duplicate test only knows answered additions.
  private readonly pendingRules = new Set<string>();
  private readonly pendingTerms = new Set<string>();
  private readonly pendingDeletes = new Set<string>();

  constructor(private readonly api: VocabularyApi) {
    super({ rules: [], terms: [], from: "", to: "", term: "", error: "" });
  }

  setFrom = (from: string): void => this.set({ from });
  setTo = (to: string): void => this.set({ to });
  setTerm = (term: string): void => this.set({ term });

  async load(): Promise<void> {
    try {
      const list = await this.api.fetchVocabulary();
      // Items are drawn as text; one that isn't (a malformed reply) would take the page down.
      const rules = Array.isArray(list?.replacements) ? list.replacements : [];
      const terms = Array.isArray(list?.terms) ? list.terms : [];
      this.set({
        rules: rules.filter((r) => isText(r?.from) && isText(r?.to) && isId(r?.id)),
        terms: terms.filter((t) => isText(t?.word) && isId(t?.id)),
      });
    } catch (e) {
      this.set({ error: failureText(e) });
    }
  }

  async addRule(): Promise<void> {
    const from = this.state.from.trim();
    const to = this.state.to.trim();
    if (from === "" || to === "") return;
    if (this.state.rules.some((r) => r.from === from) || this.pendingRules.has(from)) return;
    this.pendingRules.add(from);
    try {
      const rule = await this.api.addReplacement(from, to);
      this.set({ rules: [...this.state.rules, rule], from: "", to: "" });
    } catch (e) {
      this.set({ error: failureText(e) });
    } finally {
      this.pendingRules.delete(from);
    }
  }

  async addTerm(): Promise<void> {
    const word = this.state.term.trim();
    if (word === "") return;
    if (this.state.terms.some((t) => t.word === word) || this.pendingTerms.has(word)) return;
    this.pendingTerms.add(word);
    try {
      const term = await this.api.addTerm(word);
      this.set({ terms: [...this.state.terms, term], term: "" });
    } catch (e) {
      this.set({ error: failureText(e) });
    } finally {
      this.pendingTerms.delete(word);
    }
  }

  /** Deletes a rule or a term; one request serves both kinds. */
  async remove(id: VocabularyId): Promise<void> {
    const key = String(id);
    if (this.pendingDeletes.has(key)) return;
    this.pendingDeletes.add(key);
    try {
      await this.api.deleteVocabularyItem(id);
      this.set({
        rules: this.state.rules.filter((r) => r.id !== id),
        terms: this.state.terms.filter((t) => t.id !== id),
      });
    } catch (e) {
      this.set({ error: failureText(e) });
    } finally {
      this.pendingDeletes.delete(key);
    }
  }
}
