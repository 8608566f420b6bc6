export function VocabularyTab() { return <div className="p-6 text-sm text-[#8a7e72]">Vocabulary</div>; }
