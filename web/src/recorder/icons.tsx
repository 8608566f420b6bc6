// Icons drawn in a 24-unit square.
import { LineIcon } from "../shared/LineIcon";

const Icon = LineIcon;

export const MicIcon = () => (
  <Icon size={16} stroke={1.8}>
    <rect x="9" y="2" width="6" height="12" rx="3" />
    <path d="M5 10v1a7 7 0 0 0 14 0v-1" />
    <path d="M12 18v4" />
  </Icon>
);

export const PenIcon = () => (
  <Icon size={14} stroke={1.8}>
    <path d="M17 3a2.8 2.8 0 0 1 4 4L7.5 20.5 2 22l1.5-5.5Z" />
    <path d="m15 5 4 4" />
  </Icon>
);

const globe = (
  <>
    <circle cx="12" cy="12" r="10" />
    <path d="M2 12h20" />
    <path d="M12 2a15.3 15.3 0 0 1 4 10 15.3 15.3 0 0 1-4 10 15.3 15.3 0 0 1-4-10 15.3 15.3 0 0 1 4-10z" />
  </>
);

export const GlobeIcon = () => (
  <Icon size={14} stroke={2}>
    {globe}
  </Icon>
);

/** The globe struck through: a wide stroke in the button's colour under a narrower one. */
export const GlobeOffIcon = () => (
  <Icon size={14} stroke={2}>
    {globe}
    <path d="M2 2 22 22" stroke="#d4d4d8" strokeWidth={5.5} />
    <path d="M2 2 22 22" strokeWidth={3.5} />
  </Icon>
);

export const CrossIcon = () => (
  <Icon size={12} stroke={2.5} color="white">
    <path d="M18 6 6 18" />
    <path d="m6 6 12 12" />
  </Icon>
);

export const CheckIcon = () => (
  <Icon size={12} stroke={2.5} color="black">
    <path d="M20 6 9 17l-5-5" />
  </Icon>
);

export const WarningIcon = () => (
  <Icon size={14} stroke={2}>
    <path d="m21.73 18-8-14a2 2 0 0 0-3.48 0l-8 14A2 2 0 0 0 4 21h16a2 2 0 0 0 1.73-3" />
    <path d="M12 9v4" />
    <path d="M12 17h.01" />
  </Icon>
);
