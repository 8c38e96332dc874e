// The redeem dialog: shows the code from the address; redeeming is the service's.
import { useState } from "react";
import { useMessages } from "../../host/i18n/i18n";

export function RedeemDialog({ code, onClose }: { code: string; onClose: () => void }) {
  const text = useMessages();
  const [value, setValue] = useState(code);
  return (
    <div className="dialog" role="dialog" aria-label={text.routes.redeemTitle}>
      <input aria-label={text.routes.redeemTitle} value={value} onChange={(event) => setValue(event.target.value)} />
      <div className="dialog-actions">
        <button type="button" className="button" onClick={onClose}>
          {text.settings.close}
        </button>
      </div>
    </div>
  );
}
