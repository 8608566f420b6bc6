export function AboutTab() { return <div className="p-6 text-sm text-[#8a7e72]">About</div>; }
