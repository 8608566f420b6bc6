import { avatarSource, initialOf, type AuthUser } from "./auth";

/** The profile picture, or a dark circle with the user's initial. */
export function Avatar({ user, size, fallback }: { user: AuthUser | null; size: number; fallback: string }) {
  const src = avatarSource(user?.imageUrl ?? "");
  const box = { width: size, height: size };
  if (src) return <img src={src} alt="" style={box} className="shrink-0 rounded-full object-cover" />;
  return (
    <div
      style={{ ...box, fontSize: size * 0.45 }}
      className="flex shrink-0 items-center justify-center rounded-full bg-[#3d3529] font-semibold text-white"
    >
      {initialOf(user, fallback)}
    </div>
  );
}
