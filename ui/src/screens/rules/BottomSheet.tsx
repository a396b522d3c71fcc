import { useId, type ReactNode } from "react";
import { Modal } from "../../kit";
import { translate } from "../../texts";
import { X } from "lucide-react";

/** A sheet rising from the bottom edge over a dimmed window; Escape, the close button or a press outside closes it. */
export function BottomSheet({ open, onClose, title, children, sheetId }: { open: boolean; onClose: () => void; title: string; children: ReactNode; sheetId: string }) {
  const titleId = useId();
  return (
    <Modal
      open={open}
      onClose={onClose}
      entrance="rise"
      layerClassName="varnox-bottom-layer"
      className="varnox-bottom-sheet"
      labelledBy={titleId}
      data-sheet={sheetId}
    >
      <div className="varnox-bottom-grabber" aria-hidden />
      <div className="varnox-bottom-head">
        <h2 id={titleId} className="varnox-sheet-title">
          {title}
        </h2>
        <button type="button" className="varnox-rule-icon-btn" aria-label={translate("close")} onClick={onClose}>
          <X size={15} aria-hidden />
        </button>
      </div>
      <div className="varnox-bottom-body">{children}</div>
    </Modal>
  );
}
