import { en, type Table } from "./en";

export type { Table, TranslationKey } from "./en";

/** The nine language codes and the table each one shows. */
export const TABLES: Readonly<Record<string, Table>> = {
  en,
};
