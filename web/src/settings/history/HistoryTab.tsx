export function HistoryTab() { return <div className="p-6 text-sm text-[#8a7e72]">History</div>; }
